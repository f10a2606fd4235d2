#include "desktop/viewer_api.hpp"

#include <stdexcept>

namespace tovrel {

void ViewerAPI::input(const Json& ev) {
    try {
        if (current && !current()) return;
        session.send_input(ev);
    } catch (...) {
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
