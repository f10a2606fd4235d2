#pragma once
// The header of a whole (unfragmented), unmasked WebSocket frame: what the server puts
// before a message it seals itself instead of handing it to the WebSocket layer.
#include <array>
#include <cstddef>
#include <cstdint>

namespace tovrel {

struct WebSocketHeader {
    std::array<unsigned char, 10> bytes{};
    std::size_t size = 0;
};

inline WebSocketHeader websocket_header(bool binary, std::uint64_t payload_bytes) {
    WebSocketHeader h;
    h.bytes[h.size++] = static_cast<unsigned char>(0x80 | (binary ? 0x2 : 0x1));  // FIN, opcode
    if (payload_bytes < 126) {
        h.bytes[h.size++] = static_cast<unsigned char>(payload_bytes);
    } else if (payload_bytes <= 0xffff) {
        h.bytes[h.size++] = 126;
        h.bytes[h.size++] = static_cast<unsigned char>(payload_bytes >> 8);
        h.bytes[h.size++] = static_cast<unsigned char>(payload_bytes);
    } else {
        h.bytes[h.size++] = 127;
        for (int shift = 56; shift >= 0; shift -= 8)
            h.bytes[h.size++] = static_cast<unsigned char>(payload_bytes >> shift);
    }
    return h;
}

}  // namespace tovrel
