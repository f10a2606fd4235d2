#pragma once
// The sealed "clipboard" message: clipboard text in either direction during a session.
// A peer that does not know the kind would keep it like a screen frame (it is an object
// of a kind it does not take), so text goes only to a peer that has greeted first.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace tovrel::sealed {

// Texts are UTF-8 and at most this many bytes: a larger one is not sent, and a received
// one is dropped. Escaped as JSON it stays far below the relay's message limit.
inline constexpr std::size_t max_clipboard_bytes = std::size_t{1} << 20;

// What a received clipboard message says.
struct ClipboardMessage {
    std::optional<std::string> text;  // none: the greeting
};

// The greeting an end sends when a session starts.
Json clipboard_greeting();
// The message carrying `text`; none when it is over the cap or not UTF-8.
std::optional<Json> clipboard_text_message(std::string_view text);
// A received object of kind "clipboard"; none when `s` is there but is no text, or the
// text is over the cap. (A parsed JSON string is always valid UTF-8.)
std::optional<ClipboardMessage> read_clipboard_message(const Json& v);

}  // namespace tovrel::sealed
