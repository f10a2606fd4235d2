// Session: the binary channel. Receiving: screen frames into the latest-frame slot, input
// events applied on the controlled end, sealed chat lines and file chunks for the
// features that are on. Sending: the viewer's input events.
#include <utility>

#include "core/protocol/file_chunk.hpp"
#include "core/protocol/input_events.hpp"
#include "core/protocol/sealed_messages.hpp"
#include "core/session.hpp"

namespace tovrel {

void Session::FrameSlot::put(Bytes frame) {
    std::lock_guard lock(mu_);
    frame_ = std::move(frame);
}

std::optional<Bytes> Session::FrameSlot::take() {
    std::lock_guard lock(mu_);
    return std::exchange(frame_, std::nullopt);
}

std::optional<Bytes> Session::get_frame() { return frames_.take(); }

// One binary message, tested in a fixed order; whatever cannot be opened or used is
// dropped without a trace and never raises into the relay loop.
void Session::on_media(const Bytes& msg) {
    try {
        const auto key = fields_.key();
        if (!key) return;
        if (options_.features.files && file_chunk::is_chunk(msg)) {
            on_file_chunk(msg);
            return;
        }
        Bytes plaintext;
        try {
            plaintext = decrypt(*key, msg);
        } catch (...) {
            return;  // not sealed with this session's key
        }
        // A JPEG fails this at its first byte and is a screen frame. JSON that is no object
        // is neither a picture nor a message and is dropped; an object of a kind this end
        // does not take is kept like a picture.
        // A peer's deep nesting is refused before parsing.
        Json v(Json::value_t::discarded);
        try {
            v = read_json(std::string_view(reinterpret_cast<const char*>(plaintext.data()), plaintext.size()));
        } catch (const std::invalid_argument&) {
        }
        if (v.is_discarded() || (v.is_object() && !take_sealed_message(v))) frames_.put(std::move(plaintext));
    } catch (...) {
    }
}

bool Session::take_sealed_message(const Json& v) {
    const auto t = v.find(sealed::kind);
    if (t == v.end() || !t->is_string()) return false;
    const std::string& kind = t->get_ref<const std::string&>();
    if (input::is_input_kind(kind)) {
        // Only the controlled end obeys input; at the viewer it is dropped.
        if (fields_.keyed_as(role::controlled)) input_.apply(v);
        return true;
    }
    if (kind == sealed::chatmsg && options_.features.chat) {
        on_sealed_chat(v);
        return true;
    }
    return false;
}

void Session::send_input(const Json& ev) {
    const auto key = fields_.key_as(role::viewer);
    if (!key) return;
    const std::string text = write_json(ev);
    link_.send_binary(seal_message(*key, std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())));
}

}  // namespace tovrel
