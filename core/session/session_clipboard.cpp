// Session: the clipboard, for front ends that offer it. Its traffic is sealed messages of
// kind "clipboard" (clipboard_share.hpp has the rules); their text is never logged or
// reported as an event.
#include "core/session/session.hpp"

namespace tovrel {

void Session::begin_clipboard() {
    if (options_.features.clipboard) clipboard_.begin();
}

void Session::send_sealed(const Json& message) {
    const auto key = fields_.key();
    if (!key) return;
    const std::string text = write_json(message);
    link_.send_binary(seal_message(*key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

}  // namespace tovrel
