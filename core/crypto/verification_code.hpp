#pragma once
// The code both users of a session can compare (over the phone, say) to notice a relay
// that swapped the public keys: each end computes it from its own key and the key it
// received, so the two codes match only when each end got the other's real key.
#include <string>
#include <string_view>

namespace tovrel {

// Six decimal digits from SHA-256 over both public keys in a fixed (byte) order, so both
// ends get the same digits. The keys are taken as the texts that travelled; 10^6 codes
// leave a relay that swaps keys a one-in-a-million chance per session to go unnoticed.
std::string verification_code(std::string_view pub_a, std::string_view pub_b);

}  // namespace tovrel
