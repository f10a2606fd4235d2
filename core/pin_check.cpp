/*
 * Narrows the message down to a text PIN, then compares its bytes with the expected one.
 */
#include "core/pin_check.hpp"

#include <openssl/crypto.h>

namespace tovrel {

bool incoming_pin_matches(const Json& incoming, std::string_view my_pin) {
    if (!incoming.is_object()) return false;
    const auto pin = incoming.find("pin");
    if (pin == incoming.end() || !pin->is_string()) return false;
    const auto& given = pin->get_ref<const std::string&>();
    // CRYPTO_memcmp reads the same length from both sides; without the empty check two empty PINs
    // would match.
    if (given.size() != my_pin.size() || my_pin.empty()) return false;
    return CRYPTO_memcmp(given.data(), my_pin.data(), my_pin.size()) == 0;
}

}  // namespace tovrel
