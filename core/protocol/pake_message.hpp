#pragma once
// The pake control messages of the PIN proof (core/crypto/pin_proof.hpp), read and
// written: the target's point and public key, and either end's tag.
#include <optional>
#include <string>

#include "core/base/json.hpp"
#include "core/crypto/cpace.hpp"
#include "core/crypto/pin_proof.hpp"

namespace tovrel::control {

// Longer than any public key text this system makes (44), short of what a relay passes.
inline constexpr std::size_t max_pake_pub_length = 256;

struct PakeShare {
    cpace::Point y{};
    std::string pub;
};

Json pake_share(const cpace::Point& y, const std::string& pub);
Json pake_tag(const ProofTag& tag);

// None unless `y` is base64 of exactly one encoded element and `pub` is text of at most
// max_pake_pub_length bytes; whether y is a usable element is the proof's to find.
std::optional<PakeShare> read_pake_share(const Json& msg);
// None unless `mac` is base64 of exactly one tag.
std::optional<ProofTag> read_pake_tag(const Json& msg);

}  // namespace tovrel::control
