// Session: chat, for front ends that offer it. Lines come as control messages through
// the relay or sealed on the binary channel; they go out as control messages.
#include "core/protocol/control_messages.hpp"
#include "core/protocol/sealed_messages.hpp"
#include "core/session.hpp"
#include "core/text_cut.hpp"

namespace tovrel {

namespace {

// A member as text, or `otherwise` when it is missing.
std::string text_or(const Json& msg, const char* name, const char* otherwise) {
    const auto it = msg.find(name);
    return it == msg.end() ? otherwise : text_form(*it);
}

}  // namespace

void Session::send_chat(std::string_view text) {
    link_.send_text(Json{{control::type, control::chat}, {control::member::text, first_code_points(text, 2000)}});
}

void Session::on_chat(const Json& msg) {
    emit(Json{{event::name, event::chat},
              {"from", text_or(msg, control::member::from, "")},
              {"text", text_or(msg, control::member::text, "")}});
}

void Session::on_sealed_chat(const Json& v) {
    emit(Json{{event::name, event::chat}, {"from", ""}, {"text", text_or(v, sealed::member::chat_text, "")}});
}

}  // namespace tovrel
