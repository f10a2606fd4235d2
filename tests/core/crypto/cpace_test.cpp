// CPace on ristretto255 and the PIN proof built on it.
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/crypto/cpace.hpp"
#include "core/crypto/pin_proof.hpp"

namespace tovrel {
namespace {

using cpace::View;

// Reads two digits per byte; a single digit left at the end is dropped, and an empty string gives
// no bytes.
Bytes from_hex(const std::string& hex) {
    Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// Lower case and always two digits, so 0x0b becomes "0b". The expected strings are compared as
// text and must be written the same way.
std::string to_hex(View bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The hex may hold at most as many bytes as a Scalar, as the copy does not check; a shorter one
// leaves zeros at the end.
cpace::Scalar scalar_of(const std::string& hex) {
    const Bytes b = from_hex(hex);
    cpace::Scalar s{};
    std::copy(b.begin(), b.end(), s.begin());
    return s;
}

// The draft's ristretto255 test inputs.
const Bytes draft_prs = text("Password");
// Each name follows its own length, 11 or 0x0b, which makes 24 bytes in all. The literals are
// split because a hex escape takes in every hex digit after it: joined up, the "A" and "B" would
// become part of the escape.
const Bytes draft_ci = text(
    "\x0b"
    "A_initiator"
    "\x0b"
    "B_responder");
const Bytes draft_sid = from_hex("7e4b4791d6a8ef019b936c79fb7f2c57");

TEST(CpaceEncoding, LengthPrefixesAreLeb128) {
    EXPECT_EQ(to_hex(cpace::prepend_len(text(""))), "00");
    EXPECT_EQ(to_hex(cpace::prepend_len(text("1234"))), "0431323334");
    // 127 is the largest length that fits in one prefix byte, so 200 needs two and the field grows
    // to 202 bytes.
    const Bytes long_field(200, 0xaa);
    const Bytes p = cpace::prepend_len(long_field);
    ASSERT_EQ(p.size(), 202u);
    EXPECT_EQ(p[0], 0xc8);  // 200 = 0x48 | continuation, then 1
    EXPECT_EQ(p[1], 0x01);
    // The empty middle field still leaves its 00. Without it, fields split in different places
    // could join to the same bytes.
    EXPECT_EQ(to_hex(cpace::lv_cat({text("ab"), text(""), text("c")})),
              "02616200"
              "0163");
}

// The generator string of the draft's inputs, laid out by hand from its rule: DSI, PRS,
// zero padding up to SHA-512's 128-byte block, CI, sid.
TEST(CpaceEncoding, GeneratorStringPadsThePinToTheHashBlock) {
    // 0x11 is the 17 characters of the DSI and 0x08 the 8 of the PRS; each prefix counts only its
    // own field.
    std::string expected = "11" + to_hex(text("CPaceRistretto255")) + "08" + to_hex(draft_prs);
    // 0x64 is 100, the length of the padding, and 200 hex zeros are those 100 bytes. The 1 taken
    // off is the padding's own prefix, so 18 + 9 + 1 + 100 fills exactly one block and CI starts
    // the next.
    expected += "64" + std::string(200, '0');  // 128 - 1 - 9 - 18 = 100 zero bytes
    expected += "18" + to_hex(draft_ci) + "10" + to_hex(draft_sid);
    EXPECT_EQ(to_hex(cpace::generator_string(draft_prs, draft_ci, draft_sid)), expected);
    // A PRS longer than the block leaves no padding at all (an empty field).
    const Bytes long_prs(200, '7');
    const Bytes g = cpace::generator_string(long_prs, draft_ci, draft_sid);
    // In order: DSI, the PRS with a two-byte length, the lone 00 of the empty padding, CI and sid,
    // each with its prefix.
    EXPECT_EQ(g.size(), 18u + 202u + 1u + 25u + 17u);
}

// Each input of the generator changes it; the same inputs give the same element.
TEST(Cpace, GeneratorDependsOnPinChannelAndSession) {
    const cpace::Point g = cpace::calculate_generator(draft_prs, draft_ci, draft_sid);
    EXPECT_EQ(g, cpace::calculate_generator(draft_prs, draft_ci, draft_sid));
    EXPECT_NE(g, cpace::calculate_generator(text("Passwore"), draft_ci, draft_sid));
    EXPECT_NE(g, cpace::calculate_generator(draft_prs,
                                            text("\x0b"
                                                 "A_initiator"),
                                            draft_sid));
    Bytes sid = draft_sid;
    // One bit in the last of the 16 bytes, so the whole session id has to reach the hash.
    sid[15] ^= 1;
    EXPECT_NE(g, cpace::calculate_generator(draft_prs, draft_ci, sid));
}

struct TwoKeys {
    cpace::Isk initiator, responder;
};

// Plays both ends in one process. Each end builds the generator from its own PRS; with equal ones
// both reach ya·yb·G, with different ones the products part.
TwoKeys run(const Bytes& prs_a, const Bytes& prs_b) {
    const cpace::Scalar ya = cpace::sample_scalar(), yb = cpace::sample_scalar();
    const auto big_ya = cpace::scalar_mult(ya, cpace::calculate_generator(prs_a, draft_ci, draft_sid));
    const auto big_yb = cpace::scalar_mult(yb, cpace::calculate_generator(prs_b, draft_ci, draft_sid));
    const Bytes ada = text("ADa"), adb = text("ADb");
    // Both ends must hash the shares in the same order, initiator first, whichever end is
    // computing. Swapping them for one end would give two keys even with equal PINs.
    return {cpace::intermediate_key(draft_sid, cpace::scalar_mult(ya, big_yb), big_ya, ada, big_yb, adb),
            cpace::intermediate_key(draft_sid, cpace::scalar_mult(yb, big_ya), big_ya, ada, big_yb, adb)};
}

TEST(Cpace, SamePinGivesBothEndsOneKeyAndAnotherPinDoesNot) {
    const TwoKeys same = run(text("482913"), text("482913"));
    EXPECT_EQ(same.initiator, same.responder);
    const TwoKeys other = run(text("482913"), text("482914"));
    EXPECT_NE(other.initiator, other.responder);
    // The PIN is the same, but run() draws new scalars each time, so no two sessions should share
    // a key.
    EXPECT_NE(run(text("482913"), text("482913")).initiator, same.initiator);  // fresh scalars
}

TEST(Cpace, UnusableElementsAreRefused) {
    const cpace::Scalar y = cpace::sample_scalar();
    // Ristretto255 encodes the identity as 32 zero bytes. Multiplying it by any scalar gives the
    // identity again, so accepting it would make the shared element the same whatever the PIN.
    const Bytes identity(32, 0);
    // As a little-endian number this is above the field's prime, so it is not the one valid
    // encoding of any element.
    const Bytes not_canonical(32, 0xff);
    Bytes negative = from_hex("0100000000000000000000000000000000000000000000000000000000000000");  // odd: negative
    // The scalar is a good one, so each refusal comes from the element. The last two are one byte
    // short of and one byte over the 32 an element takes.
    for (const Bytes& bad : {identity, not_canonical, negative, Bytes(31, 1), Bytes(33, 1)})
        EXPECT_THROW(cpace::scalar_mult(y, bad), cpace::CpaceError) << to_hex(bad);
}

// Pinned outputs for the draft's inputs with this file's scalars, shared with the
// browser client's tests (tests/web/): the two implementations must agree byte for byte.
TEST(Cpace, SharedVectorsStillHold) {
    std::ifstream f(std::string(TOVREL_SOURCE_DIR) + "/tests/web/cpace_vectors.json");
    ASSERT_TRUE(f) << "tests/web/cpace_vectors.json";
    // Broken JSON, or a field that at() does not find, throws and so fails the test.
    const auto doc = nlohmann::json::parse(f);
    for (const auto& v : doc.at("vectors")) {
        const auto& in = v.at("input");
        const Bytes prs = from_hex(in.at("prs")), ci = from_hex(in.at("ci")), sid = from_hex(in.at("sid"));
        const Bytes ada = from_hex(in.at("ada")), adb = from_hex(in.at("adb"));
        // Scalars come from the file instead of sample_scalar(), as only fixed ones give outputs
        // that can be compared.
        const auto ya = scalar_of(in.at("ya")), yb = scalar_of(in.at("yb"));
        const auto& out = v.at("output");
        const auto g = cpace::calculate_generator(prs, ci, sid);
        const auto big_ya = cpace::scalar_mult(ya, g), big_yb = cpace::scalar_mult(yb, g);
        const auto k = cpace::scalar_mult(ya, big_yb);
        // The steps are checked in the order they build on each other, so the first mismatch tells
        // where the two implementations part.
        EXPECT_EQ(to_hex(cpace::generator_string(prs, ci, sid)), out.at("generator_string"));
        EXPECT_EQ(to_hex(g), out.at("g"));
        EXPECT_EQ(to_hex(big_ya), out.at("Ya"));
        EXPECT_EQ(to_hex(big_yb), out.at("Yb"));
        EXPECT_EQ(to_hex(k), out.at("K"));
        EXPECT_EQ(to_hex(cpace::intermediate_key(sid, k, big_ya, ada, big_yb, adb)), out.at("ISK"));
    }
}

// ---- the PIN proof ----

SessionKey dh_of(std::uint8_t fill) {
    SessionKey k{};
    k.fill(fill);
    return k;
}

const std::string pub_a = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
const std::string pub_b = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";

// Holds both verdicts and both keys, so a test can see that neither end was satisfied, not just
// one.
struct Proof {
    bool target_confirms = false, requester_confirms = false;
    std::optional<SessionKey> requester_key, target_key;
};

// The defaults describe an honest run; a case overrides only what it tampers with. The fields
// called "sees" are what one end is told about the other, which may differ from what the other end
// used itself.
struct Tamper {
    std::string target_pin = "482913";
    std::string target_sees_requester_id = "111 222 333";
    std::string target_sees_requester_pub = pub_a;
    std::string requester_sees_target_pub = pub_b;
    SessionKey target_dh = dh_of(7);
    bool flip_yb = false;
};

// Runs the whole exchange in its required order: opening, the target's share, the requester's
// reply with its tag, the target's check, then the requester's check of the target's tag.
Proof prove(const Tamper& t) {
    const SessionKey dh = dh_of(7);
    PinProofRequester requester("482913", "111 222 333", "444 555 666", pub_a);
    const std::string opening = requester.opening();
    EXPECT_TRUE(is_pin_proof_opening(opening));
    // The opening goes through the relay, so the PIN must not appear in it.
    EXPECT_EQ(opening.find("482913"), std::string::npos);
    PinProofTarget target(opening, t.target_pin, t.target_sees_requester_id, "444 555 666", t.target_sees_requester_pub,
                          pub_b, t.target_dh);
    cpace::Point yb = target.share();
    // The product is still a valid element, so reply() takes it and the change has to show in the
    // confirmations, not as an exception.
    if (t.flip_yb) yb = cpace::scalar_mult(cpace::sample_scalar(), yb);
    const ProofTag ta = requester.reply(yb, t.requester_sees_target_pub, dh);
    Proof p;
    // A failed check does not end the run: the target's tag and both keys are still read, so the
    // requester's verdict can be tested too.
    p.target_confirms = target.confirm(ta);
    p.requester_confirms = requester.confirm(target.tag());
    p.requester_key = requester.key();
    p.target_key = target.key();
    return p;
}

TEST(PinProof, HonestPairConfirmsBothWaysWithOneKey) {
    const Proof p = prove({});
    EXPECT_TRUE(p.target_confirms);
    EXPECT_TRUE(p.requester_confirms);
    // Stops here if there is no key, since the next lines dereference it.
    ASSERT_TRUE(p.requester_key);
    EXPECT_EQ(*p.requester_key, p.target_key);
    EXPECT_NE(*p.requester_key, dh_of(7));  // not the X25519 key alone
}

// Anything a relay (or a guesser) can change without the PIN breaks both confirmations.
TEST(PinProof, EveryMismatchFailsTheConfirmation) {
    // Swapping the requester's key changes the target's X25519 result as well, as a real swap
    // would. The target's key case changes the public key string alone, so the string itself must
    // be bound into the proof.
    const struct {
        const char* what;
        Tamper t;
    } cases[] = {
        {"wrong PIN", {.target_pin = "482914"}},
        {"relay names another requester", {.target_sees_requester_id = "111 222 334"}},
        {"relay swapped the requester's key", {.target_sees_requester_pub = pub_b, .target_dh = dh_of(9)}},
        {"relay swapped the target's key", {.requester_sees_target_pub = pub_a}},
        {"X25519 keys differ", {.target_dh = dh_of(9)}},
        {"Yb replaced", {.flip_yb = true}},
    };
    for (const auto& c : cases) {
        const Proof p = prove(c.t);
        EXPECT_FALSE(p.target_confirms) << c.what;
        EXPECT_FALSE(p.requester_confirms) << c.what;
        // Each end has a key even when confirmation fails, so the keys must differ too; callers
        // need the confirmation before using one.
        EXPECT_NE(*p.requester_key, p.target_key) << c.what;
    }
}

TEST(PinProof, MalformedOpeningsAndTagsAreRefused) {
    PinProofRequester requester("482913", "a", "b", pub_a);
    const std::string good = requester.opening();
    const std::string body = good.substr(pin_proof_prefix.size());
    const std::string identity_opening = std::string(pin_proof_prefix) +
                                         "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    // In order: a bare PIN without the prefix, the prefix alone, characters outside base64, a body
    // missing its first four characters, and the identity as the element. Each is refused in the
    // constructor, before any share is made.
    for (const std::string& bad :
         {std::string("482913"), std::string(pin_proof_prefix), std::string(pin_proof_prefix) + "!!!!",
          std::string(pin_proof_prefix) + body.substr(4), identity_opening})
        EXPECT_THROW(PinProofTarget(bad, "482913", "a", "b", pub_a, pub_b, dh_of(1)), cpace::CpaceError) << bad;

    PinProofTarget target(good, "482913", "a", "b", pub_a, pub_b, dh_of(1));
    EXPECT_FALSE(requester.confirm(target.tag()));  // before its reply there is nothing to confirm
    // The refused share must leave the requester usable: its reply to the real one follows on the
    // next line.
    EXPECT_THROW(requester.reply(Bytes(32, 0), pub_b, dh_of(1)), cpace::CpaceError);
    const ProofTag ta = requester.reply(target.share(), pub_b, dh_of(1));
    // These 31 bytes are a true beginning of the right tag. A check that compared only the bytes
    // it was given would accept them, and the empty tag after them too.
    EXPECT_FALSE(target.confirm(View(ta).first(31)));
    EXPECT_FALSE(target.confirm(Bytes{}));
    // The two refusals before this do not use up the target: the full tag still passes.
    EXPECT_TRUE(target.confirm(ta));
}

}  // namespace
}  // namespace tovrel
