// TLS 1.3 records after the handshake: what one side seals the other opens to the same bytes
// however the ciphertext arrives and however much room each read has; key updates keep the
// two sides in step; and every record a peer may not send ends the connection with its alert.
#include <gtest/gtest.h>

#include <numeric>
#include <string>
#include <vector>

#include "server/tls_records.hpp"

namespace tovrel::tls_records {
namespace {

using Bytes = std::vector<unsigned char>;

// Peer, the readers and the bare keys in these tests all derive from this one secret, so the two
// sides agree without a handshake. The bytes count up from 7: size 32 gives 7 to 38, size 48 gives
// 7 to 54.
TrafficSecret test_secret(std::size_t size = 32) {
    Bytes raw(size);
    std::iota(raw.begin(), raw.end(), std::uint8_t{7});
    return TrafficSecret(raw);
}

// The product is reduced first and the seed added after: with seed 1, byte 9 is 279 % 251 + 1 =
// 29. The sequence repeats every 251 bytes, out of step with power-of-two sizes, so a shifted or
// repeated block shows up in a comparison.
Bytes pattern(std::size_t size, unsigned char seed) {
    Bytes b(size);
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<unsigned char>(seed + i * 31 % 251);
    return b;
}

// The peer's side: records sealed as a peer may, padding included.
class Peer {
public:
    explicit Peer(Suite suite = Suite::aes_128_gcm_sha256, std::size_t secret = 32)
        : keys_(suite, test_secret(secret), 0) {}
    // `content` of `type`, then `padding` + 1 zero bytes (sealed as content of "type 0"
    // after the real type: the inner type is the last byte that is not padding).
    void send(unsigned char type, const Bytes& content, std::size_t padding = 0) {
        const Bytes pad(padding, 0);
        const unsigned char inner[1] = {type};
        // The order is fixed: the reader strips zeros from the end and takes the first non-zero
        // byte as the type, so the padding has to follow `inner`.
        const std::span<const unsigned char> pieces[] = {content, inner, pad};
        const std::size_t at = wire.size();
        // Records are appended back to back. The size counts the content, the real type byte and
        // the padding; seal adds its own type byte, so 100 bytes with 200 of padding make 302
        // inner bytes. The resize comes before data() is taken, because it may move the buffer.
        wire.resize(at + RecordKeys::sealed_size(content.size() + 1 + padding));
        keys_.seal(pieces, 0, wire.data() + at);
    }
    void update() { keys_.update(); }
    Bytes wire;

private:
    RecordKeys keys_;
};

// Feeds `wire` to `reader` in receives of `chunk` and reads of `room`; all data read.
Bytes read_all(RecordReader& reader, const Bytes& wire, std::size_t chunk, std::size_t room) {
    Bytes out, buffer(room);
    for (std::size_t at = 0; at < wire.size();) {
        const auto space = reader.room(0);
        // A receive is cut to the space the reader offers, so a `chunk` larger than that, or than
        // the rest of the wire, is allowed. The loop advances only if room(0) returns at least one
        // byte.
        const std::size_t n = std::min({chunk, space.size(), wire.size() - at});
        std::copy_n(wire.data() + at, n, space.data());
        reader.received(n);
        at += n;
        while (const std::size_t got = reader.read(buffer.data(), buffer.size()))
            out.insert(out.end(), buffer.begin(), buffer.begin() + got);
    }
    return out;
}

// One wire per suite is replayed through each pairing of receive size and read size. The secret is
// as long as the suite's hash: 32 bytes for SHA-256, 48 for SHA-384.
TEST(TlsRecordsTest, WhatOneSideSealsTheOtherOpensWhateverTheSizes) {
    for (const auto& [suite, secret] : {std::pair{Suite::aes_128_gcm_sha256, 32}, {Suite::aes_256_gcm_sha384, 48}}) {
        Peer peer(suite, secret);
        Bytes sent;
        // The sizes cover an empty record, one with more padding than content, and full records
        // with and without padding. The last shows that max_plaintext limits the content left once
        // padding is stripped, not the padded length.
        for (const auto& [size, padding] : {std::pair<std::size_t, std::size_t>{1, 0}, {0, 0}, {100, 200},
                                           {max_plaintext, 0}, {5000, 255}, {max_plaintext, 200}}) {
            const Bytes content = pattern(size, static_cast<unsigned char>(size));
            peer.send(application_data, content, padding);
            sent.insert(sent.end(), content.begin(), content.end());
        }
        // With receives of 1 even the five-byte record header arrives in pieces; 70'000 is more
        // than the whole wire.
        for (const std::size_t chunk : {std::size_t(1), std::size_t(1000), std::size_t(70'000)})
            for (const std::size_t room : {std::size_t(1), std::size_t(63), std::size_t(64), std::size_t(4097),
                                           std::size_t(100'000)}) {
                SCOPED_TRACE("receives of " + std::to_string(chunk) + ", reads of " + std::to_string(room));
                // A new reader each time: opening records advances the keys' state, so a used one
                // could not open the same wire from its start.
                RecordReader reader(suite, test_secret(secret), 0);
                EXPECT_TRUE(read_all(reader, peer.wire, chunk, room) == sent);
                // Nothing may be left half received once the wire has ended on a record boundary.
                EXPECT_FALSE(reader.begun_record());
            }
    }
}

TEST(TlsRecordsTest, KeyUpdatesKeepBothSidesInStep) {
    Peer peer;
    peer.send(application_data, pattern(10, 1));
    peer.send(handshake, {24, 0, 0, 1, 1});  // new keys, and asks for ours
    // The update follows the message, which is itself sealed with the old keys; in the other order
    // the reader could not open it.
    peer.update();
    peer.send(application_data, pattern(20, 2));
    peer.send(handshake, {24, 0, 0, 1, 0});
    peer.update();
    peer.send(application_data, pattern(30, 3));
    RecordReader reader(Suite::aes_128_gcm_sha256, test_secret(), 0);
    // 10 + 20 + 30 = 60 bytes: data on both sides of two key changes, in receives of 7 that split
    // every record.
    EXPECT_EQ(read_all(reader, peer.wire, 7, 1000).size(), 60u);
    // The second key update asks for nothing, yet the request made by the first still stands.
    // Taking it clears it, so one request gets one answer.
    EXPECT_TRUE(reader.take_update_request());
    EXPECT_FALSE(reader.take_update_request());

    // Our side: a key update sealed with the old keys, then data with the new ones.
    RecordKeys ours(Suite::aes_128_gcm_sha256, test_secret(), 5);
    // Both ends are given the same 5, where the other tests use 0, so a different start must also
    // work across the key update.
    RecordReader theirs(Suite::aes_128_gcm_sha256, test_secret(), 5);
    Bytes wire(RecordKeys::sealed_size(key_update_message.size()) + RecordKeys::sealed_size(3));
    const std::span<const unsigned char> update[] = {key_update_message};
    ours.seal(update, handshake, wire.data());
    ours.update();
    const Bytes data = {'a', 'b', 'c'};
    const std::span<const unsigned char> piece[] = {data};
    ours.seal(piece, application_data, wire.data() + RecordKeys::sealed_size(key_update_message.size()));
    EXPECT_TRUE(read_all(theirs, wire, wire.size(), 100) == data);
    // Our message announces new keys without asking for the other side's, so two ends cannot keep
    // answering each other.
    EXPECT_FALSE(theirs.take_update_request());
}

// Both endings stop the data at 100 + 50 = 150 bytes, but they are told apart: close_notify sets
// peer_closed and leaves peer_alert at -1, while a fatal alert gives its number and is not a clean
// close.
TEST(TlsRecordsTest, ThePeersCloseOrAlertEndsWhatItSends) {
    struct Case {
        const char* name;
        Bytes alert;
        bool closed;
        int alert_seen;
    };
    for (const Case& c : {Case{"close_notify", {1, 0}, true, -1}, Case{"a fatal alert", {2, 40}, false, 40}}) {
        SCOPED_TRACE(c.name);
        Peer peer;
        peer.send(application_data, pattern(100, 1));
        peer.send(alert, {1, 90});  // user_canceled: a warning, nothing more
        peer.send(application_data, pattern(50, 2));
        peer.send(alert, c.alert);
        peer.send(application_data, pattern(70, 3));  // after the end: never read
        RecordReader reader(Suite::aes_128_gcm_sha256, test_secret(), 0);
        EXPECT_EQ(read_all(reader, peer.wire, peer.wire.size(), 1000).size(), 150u);
        EXPECT_EQ(reader.peer_closed(), c.closed);
        EXPECT_EQ(reader.peer_alert(), c.alert_seen);
    }
}

TEST(TlsRecordsTest, RecordsNoPeerMaySendAreRefusedWithTheirAlert) {
    // A fresh Peer per case makes each wire start at the first record, as the fresh reader below
    // expects.
    const auto sealed = [](auto&& build) {
        Peer peer;
        build(peer);
        return peer.wire;
    };
    const auto data = [](Peer& p) { p.send(application_data, pattern(40, 1)); };
    struct Case {
        const char* name;
        Bytes wire;
        RecordError::Alert alert;
    };
    // Length 0x4101 is 16641, one above the 2^14 + 256 bytes TLS 1.3 allows. A length of 16 holds
    // the tag alone, with no room for a type byte. Byte 20 lies past the five-byte header, inside
    // the ciphertext. The record sent twice fails because the nonce moves on with each record, so
    // the second copy is opened with another one.
    const Case cases[] = {
        {"unprotected", [&] { auto w = sealed(data); w[0] = handshake; return w; }(), RecordError::unexpected_message},
        {"another version", [&] { auto w = sealed(data); w[2] = 1; return w; }(), RecordError::decode_error},
        {"over the limit", {application_data, 3, 3, 0x41, 0x01}, RecordError::record_overflow},
        {"too short to be sealed", [] { Bytes w{application_data, 3, 3, 0, 16}; w.resize(21); return w; }(),
         RecordError::decode_error},
        {"one bit flipped", [&] { auto w = sealed(data); w[20] ^= 4; return w; }(), RecordError::bad_record_mac},
        {"sent twice", [&] { auto w = sealed(data); w.insert(w.end(), w.begin(), w.end()); return w; }(),
         RecordError::bad_record_mac},
        {"no content type", sealed([](Peer& p) { p.send(0, {}, 30); }), RecordError::unexpected_message},
        {"more than a record holds", sealed([](Peer& p) { p.send(application_data, pattern(max_plaintext + 1, 2)); }),
         RecordError::record_overflow},
        {"a handshake message", sealed([](Peer& p) { p.send(handshake, {4, 0, 0, 1, 0}); }),
         RecordError::unexpected_message},
        {"a key update asking for neither", sealed([](Peer& p) { p.send(handshake, {24, 0, 0, 1, 2}); }),
         RecordError::illegal_parameter},
        {"a key update too long", sealed([](Peer& p) { p.send(handshake, {24, 0, 0, 2, 0, 0}); }),
         RecordError::decode_error},
        {"a malformed alert", sealed([](Peer& p) { p.send(alert, {1, 0, 0}); }), RecordError::decode_error},
        {"a type of its own", sealed([](Peer& p) { p.send(99, {1}); }), RecordError::unexpected_message},
        {"a control record split across reads", sealed([](Peer& p) { p.send(alert, pattern(300, 1)); }),
         RecordError::decode_error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecordReader reader(Suite::aes_128_gcm_sha256, test_secret(), 0);
        try {
            // Reads of 100 bytes are smaller than the 300-byte alert, which makes that case span
            // several reads.
            read_all(reader, c.wire, c.wire.size(), 100);
            // Reached only when nothing was thrown; the loop then goes on, so one run reports each
            // case that fails.
            ADD_FAILURE() << "accepted";
        } catch (const RecordError& e) {
            EXPECT_EQ(e.alert, c.alert) << e.what();
        }
    }
}

TEST(TlsRecordsTest, AReaderHoldsABufferOnlyForWhatIsNotYetRead) {
    Peer peer;
    peer.send(application_data, pattern(3000, 1));
    RecordReader reader(Suite::aes_128_gcm_sha256, test_secret(), 0);
    auto room = reader.room(0);
    std::copy_n(peer.wire.data(), 100, room.data());
    reader.received(100);
    Bytes out(5000);
    // No byte is handed out before the whole record is there, since its tag comes last and must be
    // checked first.
    EXPECT_EQ(reader.read(out.data(), out.size()), 0u);
    reader.release_if_empty();  // half a record: kept
    EXPECT_TRUE(reader.begun_record());
    // The space is asked for again after the earlier calls on the reader instead of reusing the
    // old span.
    room = reader.room(0);
    std::copy(peer.wire.begin() + 100, peer.wire.end(), room.data());
    reader.received(peer.wire.size() - 100);
    EXPECT_EQ(reader.read(out.data(), 1000), 1000u);  // the rest waits, opened
    reader.release_if_empty();
    // 4000 bytes are offered but only the 2000 left of the record come, which also shows that the
    // release before it dropped nothing.
    EXPECT_EQ(reader.read(out.data() + 1000, 4000), 2000u);
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 3000, pattern(3000, 1).begin()));
    reader.release_if_empty();
    EXPECT_FALSE(reader.begun_record());
}

}  // namespace
}  // namespace tovrel::tls_records
