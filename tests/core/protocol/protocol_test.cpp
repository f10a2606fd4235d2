// The JSON messages: reading control messages, the clipboard message both ways, and
// the frame receipt, the PIN proof's pake messages, the video offer and the codec chosen
// from it.
#include <gtest/gtest.h>

#include "core/protocol/clipboard_message.hpp"
#include "core/protocol/control_reading.hpp"
#include "core/protocol/frame_ack.hpp"
#include "core/protocol/pake_message.hpp"
#include "core/crypto/seal.hpp"
#include "core/protocol/video_offer.hpp"
#include "core/wire/bytes.hpp"

namespace tovrel::test {
namespace {

// Two kinds of bad input are kept apart: an object without a text "type" gives a null pointer,
// while anything that is not an object throws. Callers must test the pointer before using it.
TEST(ControlMessages, TypeIsReadOnlyFromObjectsWithATextType) {
    EXPECT_EQ(*control::type_of(Json{{"type", "key"}}), "key");
    EXPECT_EQ(control::type_of(Json::object()), nullptr);
    EXPECT_EQ(control::type_of(Json{{"type", 3}}), nullptr);
    EXPECT_THROW(control::type_of(Json::array({1})), std::runtime_error);
    EXPECT_THROW(control::type_of(Json("key")), std::runtime_error);
}

TEST(ControlMessages, RequiredMembersMustBeText) {
    EXPECT_EQ(control::required_text(Json{{"type", "key"}, {"pub", "abc"}}, "pub"), "abc");
    // The error text names both the message type and the absent member. ADD_FAILURE catches the
    // case where nothing is thrown, which the catch block alone would let pass.
    try {
        control::required_text(Json{{"type", "incoming"}}, "from");
        ADD_FAILURE();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "'incoming' message lacks 'from'");
    }
    // A member of the wrong type, null included, is refused with the same exception type as an
    // absent one.
    EXPECT_THROW(control::required_text(Json{{"type", "key"}, {"pub", 1}}, "pub"), std::runtime_error);
    EXPECT_THROW(control::required_text(Json{{"type", "key"}, {"pub", nullptr}}, "pub"), std::runtime_error);
}

TEST(ClipboardMessage, TextWithinTheCapRoundTrips) {
    // The cap counts bytes, not characters, and is inclusive: a text of exactly that size is sent
    // and one byte more is not.
    const std::string cap(sealed::max_clipboard_bytes, 'c');
    const struct {
        const char* name;
        std::string text;
        bool sent;
    } cases[] = {
        {"Thai", "คัดลอกแล้ว", true},
        {"controls and quotes", "a\"b\\c\n\t\x01", true},
        {"empty", "", true},
        {"the cap", cap, true},
        {"over the cap", cap + "x", false},
        {"not UTF-8", "\xE0\xB8", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto message = sealed::clipboard_text_message(c.text);
        // A text that may not be sent yields no message at all instead of a shortened or repaired
        // one, so there is nothing to read back for it.
        ASSERT_EQ(message.has_value(), c.sent);
        if (!message) continue;
        // As the peer reads it: the sealed plaintext parsed back.
        const auto back = sealed::read_clipboard_message(read_json(write_json(*message)));
        ASSERT_TRUE(back);
        EXPECT_EQ(back->text, c.text);
    }
    // Pins the exact bytes, including the space after each colon and comma. The greeting differs
    // from an empty text: it has no "s", while an empty text carries "s" as an empty string.
    EXPECT_EQ(write_json(sealed::clipboard_text_message("x").value()), R"({"t": "clipboard", "s": "x"})");
    EXPECT_EQ(write_json(sealed::clipboard_greeting()), R"({"t": "clipboard"})");
    // Escaping's worst case (six bytes for each) stays far below the relay's 16 MiB per message.
    EXPECT_LT(write_json(sealed::clipboard_text_message(std::string(cap.size(), '\x01')).value()).size(), 8u << 20);
}

TEST(ClipboardMessage, ReceivedMembersAreTypeChecked) {
    const struct {
        const char* name;
        Json message;
        std::optional<std::optional<std::string>> read;  // none: dropped; a none inside: the greeting
    } cases[] = {
        {"greeting", Json{{"t", "clipboard"}}, std::optional<std::string>{}},
        {"text", Json{{"t", "clipboard"}, {"s", "x"}}, std::optional<std::string>{"x"}},
        {"number", Json{{"t", "clipboard"}, {"s", 1}}, std::nullopt},
        {"null", Json{{"t", "clipboard"}, {"s", nullptr}}, std::nullopt},
        {"array", Json{{"t", "clipboard"}, {"s", Json::array({"x"})}}, std::nullopt},
        {"over the cap", Json{{"t", "clipboard"}, {"s", std::string(sealed::max_clipboard_bytes + 1, 'c')}},
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = sealed::read_clipboard_message(c.message);
        // The outer optional is compared first: it says whether the message was accepted. Only
        // then is the inner one compared, where none stands for the greeting. A null "s" is
        // dropped, not taken as a greeting.
        ASSERT_EQ(read.has_value(), c.read.has_value());
        if (read) {
            EXPECT_EQ(read->text, *c.read);
        }
    }
}

// A frame goes by its nonce's first six bytes; the receipt names it in "f", and only a
// whole number in range is taken.
TEST(FrameAck, NamesTheFrameByItsNonceAndTakesOnlyANumberInRange) {
    // The first six bytes are read with the highest first, giving 0x010203040506, or 1108152157446
    // in decimal. The 0xff bytes behind them would show up in the number if too many were read.
    const Bytes blob = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xaa};
    EXPECT_EQ(sealed::frame_number(blob), 0x010203040506u);
    // A nonce has 12 bytes, so 11 must throw even though the six that are needed are present.
    EXPECT_THROW(sealed::frame_number(Bytes(11, 0)), std::invalid_argument) << "shorter than a nonce";
    EXPECT_EQ(write_json(sealed::frame_ack(0x010203040506u)), R"({"t": "ack", "f": 1108152157446})");

    // Numbers come both built in code and parsed from text because the JSON library stores them
    // differently: a literal 5 is signed, a parsed 5 unsigned. The reader has to accept both and
    // still refuse negatives and values above the top.
    const std::uint64_t top = sealed::max_frame_number;
    const struct {
        const char* name;
        Json message;
        std::optional<std::uint64_t> read;
    } cases[] = {
        {"a number", Json{{"t", "ack"}, {"f", 5}}, 5},
        {"a number as read off the wire", read_json(R"({"t": "ack", "f": 5})"), 5},
        {"a negative number as read off the wire", read_json(R"({"t": "ack", "f": -5})"), std::nullopt},
        {"the largest", Json{{"t", "ack"}, {"f", top}}, top},
        {"one over", Json{{"t", "ack"}, {"f", top + 1}}, std::nullopt},
        {"the most a JSON number holds", read_json(R"({"t": "ack", "f": 18446744073709551615})"), std::nullopt},
        {"negative", Json{{"t", "ack"}, {"f", -1}}, std::nullopt},
        {"a fraction", Json{{"t", "ack"}, {"f", 1.5}}, std::nullopt},
        {"text", Json{{"t", "ack"}, {"f", "5"}}, std::nullopt},
        {"null", Json{{"t", "ack"}, {"f", nullptr}}, std::nullopt},
        {"missing", Json{{"t", "ack"}}, std::nullopt},
        {"an array", Json{{"t", "ack"}, {"f", Json::array({5})}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Bad receipts give an empty result and do not throw, whatever type "f" has.
        EXPECT_EQ(sealed::read_frame_ack(c.message), c.read);
    }
}

TEST(PakeMessages, OnlyExactSizesOfCanonicalBase64AreRead) {
    cpace::Point y{};
    y.fill(0x21);
    ProofTag tag{};
    tag.fill(0x42);
    const std::string pub = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";
    EXPECT_EQ(write_json(control::pake_share(y, pub)),
              R"({"type": "pake", "y": ")" + base64_encode(y) + R"(", "pub": ")" + pub + R"("})");
    EXPECT_EQ(write_json(control::pake_tag(tag)), R"({"type": "pake", "mac": ")" + base64_encode(tag) + R"("})");
    // Writing and reading must agree: y comes back as raw bytes, while pub stays the text it was.
    const auto share = control::read_pake_share(control::pake_share(y, pub));
    ASSERT_TRUE(share);
    EXPECT_EQ(share->y, y);
    EXPECT_EQ(share->pub, pub);
    EXPECT_EQ(control::read_pake_tag(control::pake_tag(tag)), tag);

    // 31, 32 and 33 bytes all encode to 44 base64 characters and differ only in padding. The
    // length of the text cannot tell them apart, so the decoded size has to be checked.
    const std::string b64_31 = base64_encode(Bytes(31, 1)), b64_33 = base64_encode(Bytes(33, 1));
    std::string not_canonical = base64_encode(y);
    // In the 44 characters for 32 bytes, index 43 is the '=' and index 42 holds four data bits and
    // two that must be zero. 'j' has the value 35, binary 100011, so both of those are set.
    not_canonical[42] = 'j';  // bits under the padding set
    const struct {
        const char* name;
        Json msg;
    } bad_shares[] = {
        {"no y", Json{{"type", "pake"}, {"pub", pub}}},
        {"no pub", Json{{"type", "pake"}, {"y", base64_encode(y)}}},
        {"y of 31 bytes", Json{{"type", "pake"}, {"y", b64_31}, {"pub", pub}}},
        {"y of 33 bytes", Json{{"type", "pake"}, {"y", b64_33}, {"pub", pub}}},
        {"y not canonical", Json{{"type", "pake"}, {"y", not_canonical}, {"pub", pub}}},
        {"y not text", Json{{"type", "pake"}, {"y", 5}, {"pub", pub}}},
        {"pub not text", Json{{"type", "pake"}, {"y", base64_encode(y)}, {"pub", Json::array()}}},
        {"pub too long",
         Json{{"type", "pake"}, {"y", base64_encode(y)}, {"pub", std::string(control::max_pake_pub_length + 1, 'A')}}},
        {"not an object", Json::array({1})},
    };
    // Each case breaks one thing in an otherwise valid share. All must give an empty result, even
    // the array, for which type_of() would throw.
    for (const auto& c : bad_shares) EXPECT_FALSE(control::read_pake_share(c.msg)) << c.name;
    for (const Json& bad : {Json{{"type", "pake"}}, Json{{"type", "pake"}, {"mac", b64_31}},
                            Json{{"type", "pake"}, {"mac", b64_33}}, Json{{"type", "pake"}, {"mac", true}}})
        EXPECT_FALSE(control::read_pake_tag(bad)) << bad.dump();
}

TEST(VideoOffer, WrittenInWireStyleAndReadWithinBounds) {
    // The order of this list is the sender's preference, best first. It is kept on the wire and
    // later decides the choice in pick_codec().
    const std::vector<video::Codec> both{video::Codec::vp9, video::Codec::vp8};
    EXPECT_EQ(write_json(sealed::video_offer(both, {})), R"({"t": "video", "dec": ["vp9", "vp8"], "enc": []})");
    EXPECT_EQ(write_json(sealed::key_frame_request()), R"({"t": "key-frame"})");

    using C = video::Codec;
    // Unknown names, other types and repeats are skipped without losing the rest, and names are
    // case-sensitive. The bound counts raw entries: eight unknown names use it up, so the "vp9" in
    // ninth place is not read.
    const struct {
        const char* text;
        std::vector<C> decodes;
    } cases[] = {
        {R"({"t": "video", "dec": ["vp8", "vp9"]})", {C::vp8, C::vp9}},
        {R"({"t": "video", "dec": ["av1", "vp9", "vp9", 7, null, "VP8"]})", {C::vp9}},
        {R"({"t": "video", "dec": "vp9"})", {}},
        {R"({"t": "video"})", {}},
        {R"({"t": "video", "dec": ["x", "x", "x", "x", "x", "x", "x", "x", "vp9"]})", {}},  // past the bound
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto offer = sealed::read_video_offer(read_json(c.text));
        EXPECT_EQ(offer.decodes, c.decodes);
        // None of the messages has an "enc" member, which reads as an empty list and not as an
        // error.
        EXPECT_TRUE(offer.encodes.empty());
    }
    // The sharing end's best that the peer decodes; none when the peer decodes nothing we make.
    EXPECT_EQ(sealed::pick_codec(both, {{C::vp8, C::vp9}, {}}), C::vp9);
    // Our order wins over the peer's: above, vp9 was picked although the peer named vp8 first.
    // Here vp9 is not on offer, so our second choice is taken.
    EXPECT_EQ(sealed::pick_codec(both, {{C::vp8}, {}}), C::vp8);
    EXPECT_EQ(sealed::pick_codec(both, {}), std::nullopt);
    EXPECT_EQ(sealed::pick_codec({}, {{C::vp9}, {}}), std::nullopt);
}

TEST(ViewArea, WrittenInWireStyleAndReadOnlyWithBothSidesInRange) {
    EXPECT_EQ(write_json(sealed::view_area({960, 540})), R"({"t": "view", "w": 960, "h": 540})");
    struct Case {
        const char* text;
        std::optional<std::pair<int, int>> area;
    };
    // Each side must be a whole number from 1 to 8192. The range has to be checked before
    // narrowing to int: 4294967296 is 2^32, whose low 32 bits are 0. 1e3 is refused although it
    // equals 1000, because it is parsed as a floating-point number.
    const Case cases[] = {
        {R"({"t": "view", "w": 960, "h": 540})", std::pair{960, 540}},
        {R"({"t": "view", "w": 1, "h": 8192})", std::pair{1, 8192}},
        {R"({"t": "view", "w": 0, "h": 540})", std::nullopt},
        {R"({"t": "view", "w": -960, "h": 540})", std::nullopt},
        {R"({"t": "view", "w": 960, "h": 8193})", std::nullopt},
        {R"({"t": "view", "w": 18446744073709551615, "h": 540})", std::nullopt},  // would wrap to -1
        {R"({"t": "view", "w": 4294967296, "h": 540})", std::nullopt},            // would wrap to 0
        {R"({"t": "view", "w": -9223372036854775808, "h": 540})", std::nullopt},
        {R"({"t": "view", "w": 960.5, "h": 540})", std::nullopt},
        {R"({"t": "view", "w": 1e3, "h": 540})", std::nullopt},
        {R"({"t": "view", "w": "960", "h": 540})", std::nullopt},
        {R"({"t": "view", "w": true, "h": 540})", std::nullopt},
        {R"({"t": "view", "w": [960], "h": 540})", std::nullopt},
        {R"({"t": "view", "w": 960})", std::nullopt},
        {R"({"t": "view"})", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto a = sealed::read_view_area(read_json(c.text));
        // One bad or absent side drops the whole message; no area is built from the other side
        // alone.
        ASSERT_EQ(a.has_value(), c.area.has_value());
        if (a) {
            EXPECT_EQ(std::pair(a->width, a->height), *c.area);
        }
    }
}

}  // namespace
}  // namespace tovrel::test
