#include "core/wire/file_chunk.hpp"

#include <stdexcept>

namespace tovrel::file_chunk {

Bytes frame(std::string_view fid, std::span<const std::uint8_t> sealed) {
    if (fid.size() > 255) throw std::invalid_argument("transfer ID longer than 255 bytes");
    Bytes f;
    f.reserve(2 + fid.size() + sealed.size());
    f.push_back(marker);
    f.push_back(static_cast<std::uint8_t>(fid.size()));
    f.insert(f.end(), fid.begin(), fid.end());
    f.insert(f.end(), sealed.begin(), sealed.end());
    return f;
}

std::optional<View> parse(const Bytes& msg) {
    if (!is_chunk(msg)) return std::nullopt;
    const std::size_t id_len = msg[1];
    if (2 + id_len > msg.size()) return std::nullopt;
    View v;
    v.fid.assign(msg.begin() + 2, msg.begin() + 2 + static_cast<std::ptrdiff_t>(id_len));
    v.sealed = std::span<const std::uint8_t>(msg).subspan(2 + id_len);
    return v;
}

}  // namespace tovrel::file_chunk
