#pragma once
// The file chunk frame: the one binary frame kind that is not a bare sealed blob.
//
//   offset 0      1 byte   marker 0x46
//   offset 1      1 byte   L, the transfer ID's length
//   offset 2      L bytes  the transfer ID (16 lower-case hex digits from this client)
//   offset 2 + L  rest     sealed blob of the chunk's bytes
//
// The marker is ASCII "F" (file). A sealed blob starts with a random nonce, so the
// receiver has to test the marker before it opens anything; peers of other builds use
// the same byte. A screen frame or input event whose nonce happens to start with 0x46
// is taken for a chunk and dropped (one blob in 256 on average).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/wire/bytes.hpp"

namespace tovrel::file_chunk {

inline constexpr std::uint8_t marker = 0x46;
// Bytes of the file in one frame: 48 KiB keeps a frame well inside the relay's message
// limits while a file still goes in few round trips.
inline constexpr std::size_t payload_size = 49152;

// A frame carrying `sealed` for the transfer `fid` (at most 255 bytes).
Bytes frame(std::string_view fid, std::span<const std::uint8_t> sealed);

struct View {
    std::string fid;
    std::span<const std::uint8_t> sealed;  // inside the frame given to parse()
};

// True when msg is to be handled as a chunk frame: longer than 3 bytes, marker first.
// Both ends and the relay (which forwards chunks apart from screen frames) test it so.
inline bool is_chunk(std::span<const std::uint8_t> msg) { return msg.size() > 3 && msg[0] == marker; }
inline bool is_chunk(std::string_view msg) { return msg.size() > 3 && static_cast<std::uint8_t>(msg[0]) == marker; }
// The parts of a chunk frame; nullopt when its ID runs past the end (nothing to open).
std::optional<View> parse(const Bytes& msg);

}  // namespace tovrel::file_chunk
