/*
 * Reads a device's text once into JSON and a type that later steps share, and wraps outgoing text
 * as an immutable message. Binary, oversized or non-object input stays discarded with an empty
 * type, and string_member() then answers null.
 */
#include "server/hub/hub.hpp"

namespace tovrel {

RelayMessagePtr make_text(std::string text) {
    return std::make_shared<const RelayMessage>(RelayMessage{false, std::move(text)});
}

ControlText ControlText::read(RelayMessagePtr message, std::size_t max_bytes) {
    ControlText t{std::move(message), nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded), {}};
    if (t.message->binary || t.message->data.size() > max_bytes) return t;
    t.json = parse_message(t.message->data);
    if (!t.json.is_object()) {
        t.json = nlohmann::ordered_json(nlohmann::ordered_json::value_t::discarded);
        return t;
    }
    if (const std::string* type = t.string_member("type")) t.type = *type;
    return t;
}

const std::string* ControlText::string_member(const char* name) const {
    if (!json.is_object()) return nullptr;
    auto it = json.find(name);
    // The pointer refers into json, so it must not outlive this ControlText.
    return it != json.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

}  // namespace tovrel
