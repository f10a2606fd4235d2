#include "core/protocol/clipboard_message.hpp"

#include <stdexcept>

#include "core/wire/sealed_messages.hpp"

namespace tovrel::sealed {

Json clipboard_greeting() { return Json{{kind, clipboard}}; }

std::optional<Json> clipboard_text_message(std::string_view text) {
    if (text.size() > max_clipboard_bytes) return std::nullopt;
    Json message{{kind, clipboard}, {member::clipboard_text, std::string(text)}};
    try {
        write_json(message);  // the one check of UTF-8 that the writer makes anyway
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
    return message;
}

std::optional<ClipboardMessage> read_clipboard_message(const Json& v) {
    const auto s = v.find(member::clipboard_text);
    if (s == v.end()) return ClipboardMessage{};
    if (!s->is_string() || s->get_ref<const std::string&>().size() > max_clipboard_bytes) return std::nullopt;
    return ClipboardMessage{s->get<std::string>()};
}

}  // namespace tovrel::sealed
