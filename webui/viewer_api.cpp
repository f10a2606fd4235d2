#include "webui/viewer_api.hpp"

#include <stdexcept>

#include "core/seal.hpp"
#include "webui/app.hpp"

namespace tovrel {

void ViewerAPI::input(const Json& ev) {
    try {
        const auto key = app.key();
        if (!key || app.role() != "viewer") return;
        const std::string text = write_json(ev);
        app.link().send_binary(seal_message(*key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
    } catch (...) {
        // Input that cannot be sealed or sent is lost quietly.
    }
}

BridgeHandler ViewerAPI::handler() {
    return [api = *this](const std::string& op, const Json& args) mutable -> Json {
        if (op != "input") throw std::invalid_argument("no such operation: " + op);
        api.input(args.is_array() && !args.empty() ? args[0] : Json());
        return nullptr;
    };
}

}  // namespace tovrel
