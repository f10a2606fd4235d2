#pragma once
// The commands tovrel-engine reads on stdin, one JSON object a line, and their replies.
// The session is reached through plain operations, so the reader needs no relay.
#include <cstddef>
#include <functional>
#include <istream>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/crypto/seal.hpp"

namespace tovrel {

struct EngineOps {
    // pin_in_clear: the command's optional "pin_in_clear": true, for a target too old to
    // prove the PIN (the relay then sees it).
    std::function<void(const std::string& target, const std::string& pin, bool pin_in_clear)> connect_to;
    std::function<void(bool ok)> answer;
    std::function<void()> end;
    std::function<void()> new_pin;
    std::function<void(const Json& ev)> send_input;
    std::function<std::optional<Bytes>()> get_frame;
    std::function<void(bool on)> video;
    std::function<void()> key_frame;
    std::function<void(int width, int height)> view;  // sides checked: 1..video::max_side
};

// No command comes anywhere near this; a longer line is refused without being kept.
inline constexpr std::size_t max_command_bytes = 1024 * 1024;

// One command line: carries it out and returns the reply object. A failing operation
// gives an error reply; nothing is thrown.
Json handle_command(const EngineOps& ops, std::string_view line);

enum class LineRead { line, too_long, end };

// The next line of `in` without its "\n", holding at most `max` bytes; the rest of a
// longer line is read and dropped.
LineRead read_bounded_line(std::istream& in, std::string& line, std::size_t max = max_command_bytes);

}  // namespace tovrel
