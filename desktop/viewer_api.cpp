/*
 * Dispatches the page's bridge calls by operation name to input or view, which drop the call once
 * `current` says no and swallow exceptions; an unknown operation throws instead.
 */
#include "desktop/viewer_api.hpp"

#include <cstdint>
#include <stdexcept>

#include "core/wire/video_frame.hpp"

namespace tovrel {

void ViewerAPI::input(const Json& ev) {
    try {
        if (current && !current()) return;
        session.send_input(ev);
    } catch (...) {
    }
}

void ViewerAPI::view(const Json& args) {
    try {
        if (current && !current()) return;
        if (!args.is_array() || args.size() != 2 || !args[0].is_number_integer() || !args[1].is_number_integer())
            return;
        const auto w = args[0].get<std::int64_t>(), h = args[1].get<std::int64_t>();
        // Checked at 64 bits, before the narrowing to int, so that a huge value cannot wrap into
        // range.
        if (w < 1 || h < 1 || w > video::max_side || h > video::max_side) return;
        session.show_area(int(w), int(h));
    } catch (...) {
    }
}

BridgeHandler ViewerAPI::handler() {
    // The copied object still refers to the same session, which must outlive the handler.
    return [api = *this](const std::string& op, const Json& args) mutable -> Json {
        if (op == "view") {
            api.view(args);
            return nullptr;
        }
        if (op != "input") throw std::invalid_argument("no such operation: " + op);
        api.input(args.is_array() && !args.empty() ? args[0] : Json());
        return nullptr;
    };
}

}  // namespace tovrel
