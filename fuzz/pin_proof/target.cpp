// The PIN proof as a hostile requester, target or relay can feed it: the input as the
// opening in an incoming message's PIN, as a pake message's JSON, and as the raw point
// and tag bytes. Checked: malformed input fails only by CpaceError or an empty read; a
// read pake message writes back to what was read; no made-up tag ever confirms, since
// it would take the other end's secret scalar.
#include <cstdint>
#include <string>

#include "core/crypto/pin_proof.hpp"
#include "core/protocol/pake_message.hpp"
#include "fuzz_check.hpp"

using namespace tovrel;

namespace {

const std::string pub_a = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
const std::string pub_b = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";
const SessionKey dh{};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(fuzz::as_text(data, size));
    const cpace::View bytes(data, size);

    // As the opening a requester put where the PIN goes.
    try {
        PinProofTarget target(text, "482913", "requester", "target", pub_a, pub_b, dh);
        FUZZ_CHECK(is_pin_proof_opening(text));
        FUZZ_CHECK(!target.confirm(bytes));
    } catch (const cpace::CpaceError&) {
    }

    // As a pake message.
    Json msg;
    try {
        msg = read_json(text);
    } catch (const std::invalid_argument&) {
    }
    if (const auto share = control::read_pake_share(msg)) {
        FUZZ_CHECK(share->pub.size() <= control::max_pake_pub_length);
        const auto again = control::read_pake_share(control::pake_share(share->y, share->pub));
        FUZZ_CHECK(again && again->y == share->y && again->pub == share->pub);
    }
    if (const auto tag = control::read_pake_tag(msg))
        FUZZ_CHECK(control::read_pake_tag(control::pake_tag(*tag)) == tag);

    // As the target's point, then its tag, at a requester.
    PinProofRequester requester("482913", "requester", "target", pub_a);
    try {
        requester.reply(bytes, pub_b, dh);
        FUZZ_CHECK(size == cpace::point_size && requester.key());
    } catch (const cpace::CpaceError&) {
        FUZZ_CHECK(!requester.key());
    }
    FUZZ_CHECK(!requester.confirm(bytes));
    return 0;
}
