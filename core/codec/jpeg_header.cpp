#include "core/codec/jpeg_header.hpp"

namespace tovrel {

namespace {

constexpr std::uint8_t soi = 0xD8;
constexpr std::uint8_t eoi = 0xD9;
constexpr std::uint8_t sos = 0xDA;
constexpr std::uint8_t tem = 0x01;

// Start-of-frame markers: C0..CF but DHT (C4), JPG (C8) and DAC (CC).
bool is_frame_header(std::uint8_t marker) {
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Markers that stand alone, with no length and no payload.
bool stands_alone(std::uint8_t marker) { return marker == tem || (marker >= 0xD0 && marker <= 0xD7); }

}  // namespace

std::optional<JpegSize> jpeg_size(std::span<const std::uint8_t> bytes) {
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != soi) return std::nullopt;
    const auto u16 = [&](std::size_t at) { return static_cast<std::size_t>(bytes[at] << 8 | bytes[at + 1]); };
    std::size_t at = 2;
    for (;;) {
        // A marker: 0xFF, any number of 0xFF fill bytes, then the marker code.
        if (at >= bytes.size() || bytes[at] != 0xFF) return std::nullopt;
        while (at < bytes.size() && bytes[at] == 0xFF) ++at;
        if (at >= bytes.size()) return std::nullopt;
        const std::uint8_t marker = bytes[at++];
        if (marker == 0x00 || marker == soi || marker == eoi || marker == sos) return std::nullopt;
        if (stands_alone(marker)) continue;
        // A segment: its length counts itself, never less than its two bytes.
        if (at + 2 > bytes.size()) return std::nullopt;
        const std::size_t length = u16(at);
        if (length < 2 || at + length > bytes.size()) return std::nullopt;
        if (is_frame_header(marker)) {
            // precision (1), height (2), width (2), component count (1)
            if (length < 8) return std::nullopt;
            const JpegSize size{static_cast<int>(u16(at + 5)), static_cast<int>(u16(at + 3))};
            if (size.width == 0 || size.height == 0) return std::nullopt;
            return size;
        }
        at += length;
    }
}

bool viewable_jpeg(std::span<const std::uint8_t> bytes) {
    const auto size = jpeg_size(bytes);
    return size && size->width <= max_viewable_side && size->height <= max_viewable_side;
}

}  // namespace tovrel
