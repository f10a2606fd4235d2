#pragma once
// The sealed "ack" message: the viewing end's receipt of a screen frame, so the sharing
// end can tell how many frames are still on their way. Frames carry no number of their
// own (their bytes stay as older viewers know them); a frame goes by the first six bytes
// of its seal's random nonce instead, which both ends see.
#include <cstdint>
#include <optional>
#include <span>

#include "core/base/json.hpp"

namespace tovrel::sealed {

// Six bytes: exact in any JSON number, and two of a handful of frames in flight share
// one by chance about once in 10^14.
inline constexpr std::uint64_t max_frame_number = (std::uint64_t{1} << 48) - 1;

// The number of the frame sealed as `blob` (a sealed blob, at least its nonce long).
std::uint64_t frame_number(std::span<const std::uint8_t> blob);

Json frame_ack(std::uint64_t number);
// A received object of kind "ack"; none unless `f` is a whole number in range.
std::optional<std::uint64_t> read_frame_ack(const Json& v);

}  // namespace tovrel::sealed
