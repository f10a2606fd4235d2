#include "core/protocol/pake_message.hpp"

#include <algorithm>

#include "core/crypto/seal.hpp"
#include "core/wire/control_messages.hpp"

namespace tovrel::control {
namespace {

// A base64 member of exactly N bytes; none when it is missing, not text or not that.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> fixed_bytes(const Json& msg, const char* name) {
    if (!msg.is_object()) return std::nullopt;
    const auto it = msg.find(name);
    // Canonical base64 of N bytes is exactly this long: nothing longer is decoded.
    if (it == msg.end() || !it->is_string() || it->get_ref<const std::string&>().size() != 4 * ((N + 2) / 3))
        return std::nullopt;
    try {
        const Bytes b = base64_decode(it->get_ref<const std::string&>());
        if (b.size() != N) return std::nullopt;
        std::array<std::uint8_t, N> out{};
        std::copy(b.begin(), b.end(), out.begin());
        return out;
    } catch (const SealError&) {
        return std::nullopt;
    }
}

}  // namespace

Json pake_share(const cpace::Point& y, const std::string& pub) {
    return Json{{type, pake}, {member::y, base64_encode(y)}, {member::pub, pub}};
}

Json pake_tag(const ProofTag& tag) { return Json{{type, pake}, {member::mac, base64_encode(tag)}}; }

std::optional<PakeShare> read_pake_share(const Json& msg) {
    const auto y = fixed_bytes<cpace::point_size>(msg, member::y);
    if (!y) return std::nullopt;
    const auto pub = msg.find(member::pub);
    if (pub == msg.end() || !pub->is_string() || pub->get_ref<const std::string&>().size() > max_pake_pub_length)
        return std::nullopt;
    return PakeShare{*y, pub->get<std::string>()};
}

std::optional<ProofTag> read_pake_tag(const Json& msg) { return fixed_bytes<pin_proof_tag_size>(msg, member::mac); }

}  // namespace tovrel::control
