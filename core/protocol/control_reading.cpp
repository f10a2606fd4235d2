#include "core/protocol/control_reading.hpp"

#include <stdexcept>

namespace tovrel::control {

const std::string* type_of(const Json& msg) {
    if (!msg.is_object()) throw std::runtime_error("control message is not a JSON object");
    const auto it = msg.find(type);
    if (it == msg.end() || !it->is_string()) return nullptr;
    return &it->get_ref<const std::string&>();
}

std::string required_text(const Json& msg, const char* name) {
    const auto it = msg.find(name);
    if (it == msg.end())
        throw std::runtime_error(std::string("'") + msg.value(type, "") + "' message lacks '" + name + "'");
    if (!it->is_string()) throw std::runtime_error(std::string("'") + name + "' is not a text");
    return it->get<std::string>();
}

}  // namespace tovrel::control
