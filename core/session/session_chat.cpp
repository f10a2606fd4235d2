// Session: chat, for front ends that offer it. Lines come as control messages through
// the relay or sealed on the binary channel; they go out as control messages. Either
// way a line is cut to its first 2000 code points, and members that are no text count
// as missing.
#include "core/base/text_cut.hpp"
#include "core/session/session.hpp"
#include "core/wire/control_messages.hpp"
#include "core/wire/sealed_messages.hpp"

namespace tovrel {

namespace {

// A chat line is at most this many code points, whichever way it goes.
constexpr std::size_t max_chat_code_points = 2000;
// Device IDs are short; a longer `from` is cut, never shown whole.
constexpr std::size_t max_sender_code_points = 80;

// A text member's first `most` code points; "" when it is missing or is not a text.
std::string text_member(const Json& msg, const char* name, std::size_t most) {
    const auto it = msg.find(name);
    if (it == msg.end() || !it->is_string()) return "";
    return first_code_points(it->get_ref<const std::string&>(), most);
}

}  // namespace

void Session::send_chat(std::string_view text) {
    link_.send_text(
        Json{{control::type, control::chat}, {control::member::text, first_code_points(text, max_chat_code_points)}});
}

void Session::on_chat(const Json& msg) {
    emit(Json{{event::name, event::chat},
              {"from", text_member(msg, control::member::from, max_sender_code_points)},
              {"text", text_member(msg, control::member::text, max_chat_code_points)}});
}

void Session::on_sealed_chat(const Json& v) {
    emit(Json{{event::name, event::chat},
              {"from", ""},
              {"text", text_member(v, sealed::member::chat_text, max_chat_code_points)}});
}

}  // namespace tovrel
