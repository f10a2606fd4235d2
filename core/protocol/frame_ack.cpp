#include "core/protocol/frame_ack.hpp"

#include <stdexcept>

#include "core/crypto/seal.hpp"
#include "core/wire/sealed_messages.hpp"

namespace tovrel::sealed {

std::uint64_t frame_number(std::span<const std::uint8_t> blob) {
    if (blob.size() < seal_nonce_size) throw std::invalid_argument("not a sealed frame");
    std::uint64_t n = 0;
    for (std::size_t i = 0; i < 6; ++i) n = n << 8 | blob[i];
    return n;
}

Json frame_ack(std::uint64_t number) { return Json{{kind, ack}, {member::acked_frame, number}}; }

std::optional<std::uint64_t> read_frame_ack(const Json& v) {
    const auto f = v.find(member::acked_frame);
    if (f == v.end() || !f->is_number_integer()) return std::nullopt;
    if (!f->is_number_unsigned() && f->get<std::int64_t>() < 0) return std::nullopt;
    const auto n = f->get<std::uint64_t>();
    if (n > max_frame_number) return std::nullopt;
    return n;
}

}  // namespace tovrel::sealed
