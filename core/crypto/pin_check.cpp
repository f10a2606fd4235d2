/*
 * Tells a request without a PIN, which passes, from one whose PIN is wrong.
 */
#include "core/crypto/pin_check.hpp"

#include <openssl/crypto.h>

namespace tovrel {

bool incoming_pin_refused(const Json& incoming, std::string_view my_pin) {
    if (!incoming.is_object()) return false;
    const auto pin = incoming.find("pin");
    if (pin == incoming.end()) return false;
    if (!pin->is_string()) return true;
    const auto& given = pin->get_ref<const std::string&>();
    // CRYPTO_memcmp takes one length for both buffers, so the sizes must match first.
    if (given.size() != my_pin.size()) return true;
    return CRYPTO_memcmp(given.data(), my_pin.data(), my_pin.size()) != 0;
}

}  // namespace tovrel
