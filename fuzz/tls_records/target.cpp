// TLS records as a peer sends them after the handshake, read by the server's record reader.
// The first byte picks who sends and how the bytes arrive:
//   bit 0 clear: the rest is raw ciphertext, from someone without the keys;
//   bit 0 set:   the rest is a script for a peer that holds them (the client itself), each
//                record as [type][padding][length: 2 bytes][content], sealed before reading.
//   bits 1-3: the room of each read; the second byte: the size of each receive.
// Checked: a read never gives more than its room; what the reader gives is always a prefix
// of the application data sealed, and all of it when the script holds only application
// data within the limits; a refused record is the end, never a crash.
#include <algorithm>
#include <cstdint>
#include <numeric>
#include <vector>

#include "fuzz_check.hpp"
#include "server/tls_records.hpp"

using namespace tovrel::tls_records;

namespace {

TrafficSecret fuzz_secret() {
    std::vector<unsigned char> raw(32);
    std::iota(raw.begin(), raw.end(), std::uint8_t{7});
    return TrafficSecret(raw);
}

struct Script {
    std::vector<unsigned char> wire;  // sealed records
    std::vector<unsigned char> data;  // application data in them, in order
    bool only_data = true;            // nothing but application data within the limits
};

Script seal_script(const std::uint8_t* p, std::size_t size) {
    Script s;
    RecordKeys keys(Suite::aes_128_gcm_sha256, fuzz_secret(), 0);
    while (size >= 4) {
        const unsigned char type = p[0];
        const std::size_t padding = p[1];
        std::size_t length = std::min<std::size_t>(std::size_t(p[2]) << 8 | p[3], size - 4);
        length = std::min(length, max_body - tag_bytes - 2 - padding);
        const std::span<const unsigned char> content(p + 4, length);
        p += 4 + length;
        size -= 4 + length;
        // Type 0 is padding: the reader would find the type inside the content instead.
        if (type == 0) break;
        const std::vector<unsigned char> pad(padding, 0);
        const unsigned char inner[1] = {type};
        // Sealed as content of "type 0" after the real type: one more byte of padding.
        const std::span<const unsigned char> pieces[] = {content, inner, pad};
        const std::size_t at = s.wire.size();
        s.wire.resize(at + RecordKeys::sealed_size(length + 1 + padding));
        keys.seal(pieces, 0, s.wire.data() + at);
        if (type == application_data && length <= max_plaintext) {
            s.data.insert(s.data.end(), content.begin(), content.end());
        } else {
            s.only_data = false;
        }
        // A key update of ours: the keys change for what follows, as they do for the reader.
        if (type == handshake && length == 5 && content[0] == 24 && content[1] == 0 && content[2] == 0 &&
            content[3] == 1 && content[4] <= 1)
            keys.update();
    }
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    static constexpr std::size_t rooms[] = {1, 7, 63, 64, 1000, 16384, 16400, 100000};
    const bool sealed = data[0] & 1;
    const std::size_t room = rooms[(data[0] >> 1) & 7];
    const std::size_t chunk = std::size_t(data[1]) * 97 + 1;
    Script script;
    if (sealed) script = seal_script(data + 2, size - 2);
    else script.wire.assign(data + 2, data + size), script.only_data = false;

    RecordReader reader(Suite::aes_128_gcm_sha256, fuzz_secret(), 0);
    std::vector<unsigned char> got, buffer(room);
    bool refused = false;
    try {
        for (std::size_t at = 0; at < script.wire.size() && !reader.peer_closed() && reader.peer_alert() < 0;) {
            const auto space = reader.room(at % 3 == 0 ? 0 : 160 * 1024);
            FUZZ_CHECK(space.size() >= max_record);
            const std::size_t n = std::min({chunk, space.size(), script.wire.size() - at});
            std::copy_n(script.wire.data() + at, n, space.data());
            reader.received(n);
            at += n;
            for (;;) {
                const std::size_t read = reader.read(buffer.data(), buffer.size());
                FUZZ_CHECK(read <= buffer.size());
                if (read == 0) break;
                got.insert(got.end(), buffer.begin(), buffer.begin() + read);
            }
            reader.release_if_empty();
        }
    } catch (const RecordError&) {
        refused = true;
    }
    FUZZ_CHECK(got.size() <= script.data.size() || !sealed);
    if (sealed) FUZZ_CHECK(std::equal(got.begin(), got.end(), script.data.begin()));
    if (script.only_data) {
        FUZZ_CHECK(!refused);
        FUZZ_CHECK(got == script.data);
    }
    return 0;
}
