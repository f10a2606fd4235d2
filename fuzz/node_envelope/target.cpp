// A message on this node's channel, as another node (or anything that can publish to
// Redis) sent it: the envelope and, for a route update, its fields.
// Checked: a decoded envelope is made of the input's own bytes and encodes back to the
// input; a route update has a version above 0 and its fields hold no separator but the
// last; an envelope of IDs without newlines decodes to what was encoded.
#include "fuzz_check.hpp"
#include "server/cluster/envelope.hpp"

#include <cstdint>
#include <string>

using namespace tovrel;
using namespace tovrel::cluster;

namespace {

bool inside(std::string_view part, std::string_view whole) {
    return part.empty() || (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzz::as_text(data, size);
    if (auto d = decode_envelope(input)) {
        FUZZ_CHECK(inside(d->device, input) && inside(d->conn, input) && inside(d->payload, input));
        FUZZ_CHECK(d->device.find('\n') == std::string_view::npos && d->conn.find('\n') == std::string_view::npos);
        FUZZ_CHECK(encode_envelope(d->kind, d->device, d->conn, d->payload) == input);
        if (d->kind == 'r')
            if (auto r = parse_route(d->payload)) {
                FUZZ_CHECK(r->version > 0);
                for (auto f : {r->state, r->peer, r->node, r->conn}) FUZZ_CHECK(f.find('|') == std::string_view::npos);
            }
    } else {
        FUZZ_CHECK(input.empty() || input.substr(1).find('\n') == input.substr(1).rfind('\n'));
    }
    // The input's halves as device and payload: what goes out comes back.
    std::string device(input.substr(0, input.size() / 2));
    std::erase(device, '\n');
    const std::string_view payload = input.substr(input.size() / 2);
    const std::string sent = encode_envelope('t', device, "c:1", payload);
    const auto back = decode_envelope(sent);
    FUZZ_CHECK(back && back->kind == 't' && back->device == device && back->conn == "c:1" && back->payload == payload);
    return 0;
}
