#pragma once
// The PIN proof of one request: CPace between the requester and the target, bound to both
// device IDs, a fresh session id from the requester and both ends' X25519 public keys,
// then a confirmation tag each way. The session key comes from the CPace key AND the
// X25519 key, so a relay that swaps public keys, or answers for a target without knowing
// its PIN, leaves the two ends with different keys and the confirmation fails.
//
// Order (every step through the relay):
//   requester: opening = session id | Ya, in place of the PIN in its connect message
//   target:    Yb and its public key                       (after the incoming message)
//   requester: its tag Ta                                  (commits to its one guess)
//   target:    checks Ta: a wrong one is a wrong PIN; else its tag Tb, and the request
//              goes to its user
//   requester: checks Tb
// The requester sends its tag before it can learn anything about its guess, so a guess is
// never free: it ends in a wrong-PIN refusal that the relay counts.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/crypto/cpace.hpp"
#include "core/crypto/seal.hpp"

namespace tovrel {

// What a current requester writes as the connect message's PIN: this prefix, then the
// base64 opening. No PIN looks like it, and a relay that checks only that a PIN is there
// routes it as any other.
inline constexpr std::string_view pin_proof_prefix = "cpace:";
inline constexpr std::size_t pin_proof_sid_size = 16;
inline constexpr std::size_t pin_proof_tag_size = 32;

using ProofTag = std::array<std::uint8_t, pin_proof_tag_size>;

// True when a PIN member is a requester's opening rather than a PIN.
bool is_pin_proof_opening(std::string_view pin);

class PinProofRequester {
public:
    // Draws the session id and the secret scalar.
    PinProofRequester(std::string_view pin, std::string_view my_id, std::string_view target_id,
                      std::string_view my_pub);
    PinProofRequester(const PinProofRequester&) = delete;
    PinProofRequester& operator=(const PinProofRequester&) = delete;
    ~PinProofRequester();

    // The connect message's PIN member: prefix and base64 of session id | Ya.
    std::string opening() const;
    // The target's point and public key, with the X25519 key agreed with that public key;
    // returns this end's tag. Throws CpaceError when Yb is not a usable element.
    ProofTag reply(cpace::View yb, std::string_view target_pub, const SessionKey& dh);
    // The target's tag, in constant time; false before reply().
    bool confirm(cpace::View tb) const;
    // The session key, once reply() is done.
    const std::optional<SessionKey>& key() const { return key_; }

private:
    std::string pin_, ci_, my_pub_;
    std::array<std::uint8_t, pin_proof_sid_size> sid_{};
    cpace::Scalar y_{};
    cpace::Point ya_{};
    std::optional<SessionKey> key_;
    ProofTag expected_{};  // the target's tag once the keys are known
};

class PinProofTarget {
public:
    // Reads the requester's opening and answers it with this end's PIN. `dh` is the X25519
    // key agreed with `requester_pub`, the key the relay passed on. Throws CpaceError for
    // an opening that is malformed or holds an unusable point.
    PinProofTarget(std::string_view opening, std::string_view pin, std::string_view requester_id,
                   std::string_view my_id, std::string_view requester_pub, std::string_view my_pub,
                   const SessionKey& dh);
    PinProofTarget(const PinProofTarget&) = delete;
    PinProofTarget& operator=(const PinProofTarget&) = delete;
    ~PinProofTarget();

    // Yb, for the requester.
    const cpace::Point& share() const { return yb_; }
    // The requester's tag, in constant time: false means a wrong PIN (or keys swapped).
    bool confirm(cpace::View ta) const;
    // This end's tag, to send once the requester's has been confirmed.
    const ProofTag& tag() const { return tag_; }
    const SessionKey& key() const { return key_; }

private:
    cpace::Point yb_{};
    SessionKey key_{};
    ProofTag expected_{};
    ProofTag tag_{};
};

}  // namespace tovrel
