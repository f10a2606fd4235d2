#include "core/share/input_injector.hpp"

#include "core/platform/text_case.hpp"
#include "core/wire/input_events.hpp"
#include "core/wire/sealed_messages.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

namespace tovrel {
namespace {

using Json = nlohmann::ordered_json;

// Names the viewer may send, lower-cased, and the named key each one presses.
constexpr std::pair<std::string_view, NamedKey> key_name_table[] = {
    {"control", NamedKey::ctrl},   {"ctrl", NamedKey::ctrl},           {"alt", NamedKey::alt},
    {"win", NamedKey::cmd},        {"windows", NamedKey::cmd},         {"cmd", NamedKey::cmd},
    {"super", NamedKey::cmd},      {"space", NamedKey::space},         {"enter", NamedKey::enter},
    {"return", NamedKey::enter},   {"backspace", NamedKey::backspace}, {"tab", NamedKey::tab},
    {"escape", NamedKey::esc},     {"shift_l", NamedKey::shift},       {"shift_r", NamedKey::shift},
    {"control_l", NamedKey::ctrl}, {"control_r", NamedKey::ctrl},      {"alt_l", NamedKey::alt},
    {"alt_r", NamedKey::alt},      {"delete", NamedKey::delete_},      {"home", NamedKey::home},
    {"end", NamedKey::end},        {"prior", NamedKey::page_up},       {"next", NamedKey::page_down},
    {"up", NamedKey::up},          {"down", NamedKey::down},           {"left", NamedKey::left},
    {"right", NamedKey::right},    {"caps_lock", NamedKey::caps_lock}, {"meta_l", NamedKey::cmd},
    {"meta_r", NamedKey::cmd},
};
static_assert(std::size(key_name_table) == 31);

std::u32string decode_utf8(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto byte = static_cast<unsigned char>(text[i]);
        int extra = byte < 0x80 ? 0 : (byte >> 5) == 0x6 ? 1 : (byte >> 4) == 0xe ? 2 : (byte >> 3) == 0x1e ? 3 : -1;
        if (extra < 0 || i + static_cast<size_t>(extra) >= text.size())
            throw std::invalid_argument("text is not UTF-8");
        char32_t c = extra == 0 ? byte : byte & (0x3f >> extra);
        for (int k = 1; k <= extra; ++k) {
            auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80) throw std::invalid_argument("text is not UTF-8");
            c = (c << 6) | (next & 0x3f);
        }
        static constexpr char32_t smallest[] = {0, 0x80, 0x800, 0x10000};
        if (c < smallest[extra] || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff))
            throw std::invalid_argument("text is not UTF-8");
        out.push_back(c);
        i += 1 + extra;
    }
    return out;
}

char32_t to_lower(char32_t c) { return lower_case(c); }

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
    return out;
}

const Json* member(const Json& ev, const char* name) {
    auto it = ev.find(name);
    return it == ev.end() ? nullptr : &*it;
}

double number(const Json& ev, const char* name) {
    const Json* value = member(ev, name);
    if (!value) throw std::runtime_error(std::string("missing ") + name);
    if (!value->is_number()) throw std::runtime_error(std::string(name) + " is not a number");
    return value->get<double>();
}

int pixel(double position) {
    if (!(position > static_cast<double>(INT_MIN) - 1.0 && position < static_cast<double>(INT_MAX) + 1.0))
        throw std::runtime_error("position out of range");
    return static_cast<int>(position);  // truncated towards zero
}

MouseButton button_of(const Json& ev) {
    const Json* value = member(ev, input::member::button);
    if (!value) return MouseButton::left;
    if (value->is_string())
        if (auto button = mouse_button(value->get_ref<const std::string&>())) return *button;
    throw std::runtime_error("unknown mouse button " + value->dump(-1, ' ', true));
}

// The viewer turns the wheel one step per event and types a line at most. One event asking
// for more would keep the network thread injecting for as long as the peer liked.
constexpr double max_scroll_steps = 100;
constexpr std::size_t max_typed_characters = 256;

int steps_of(const Json& ev) {
    const Json* value = member(ev, input::member::wheel_steps);
    if (!value) return 0;
    if (!value->is_number()) throw std::runtime_error("dy is not an integer");
    double steps = value->get<double>();
    if (steps != std::trunc(steps)) throw std::runtime_error("dy is not an integer");
    if (steps < -max_scroll_steps || steps > max_scroll_steps) throw std::runtime_error("dy out of range");
    return static_cast<int>(steps);
}

void report(const char* text) {
    std::string line = std::string("input err: ") + text + "\n";
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

InputInjector::InputInjector(std::unique_ptr<InputBackend> backend) : backend_(std::move(backend)) {
    if (!backend_) throw std::invalid_argument("input: no backend");
}

InputInjector::~InputInjector() { release_all(); }

std::optional<InputKey> InputInjector::key_for(std::string_view name) {
    if (name.empty()) return std::nullopt;
    std::u32string chars = decode_utf8(name);
    if (chars.size() == 1) return to_lower(chars[0]);
    std::string lower = ascii_lower(name);
    for (const auto& [text, key] : key_name_table)
        if (text == lower) return key;
    if (auto key = named_key(lower)) return *key;
    return std::nullopt;
}

void InputInjector::apply(const Json& ev) {
    std::lock_guard lock(mutex_);
    try {
        inject(ev);
    } catch (const std::exception& e) {
        report(e.what());
    } catch (...) {
        report("unknown error");
    }
}

void InputInjector::inject(const Json& ev) {
    if (!ev.is_object()) throw std::runtime_error("input event is not an object");
    const Json* kind = member(ev, sealed::kind);
    if (!kind || !kind->is_string()) return;
    const std::string& t = kind->get_ref<const std::string&>();
    if (t == input::mouse_move) {
        double x = number(ev, input::member::x), y = number(ev, input::member::y);
        Monitor m = backend_->monitor();
        backend_->move_pointer(pixel(m.left + x * m.width), pixel(m.top + y * m.height));
    } else if (t == input::mouse_down) {
        MouseButton button = button_of(ev);
        backend_->button(button, true);
        if (std::find(held_buttons_.begin(), held_buttons_.end(), button) == held_buttons_.end())
            held_buttons_.push_back(button);
    } else if (t == input::mouse_up) {
        MouseButton button = button_of(ev);
        backend_->button(button, false);
        std::erase(held_buttons_, button);
    } else if (t == input::mouse_wheel) {
        backend_->scroll(steps_of(ev));
    } else if (t == input::key_down || t == input::key_up) {
        const Json* name = member(ev, input::member::key);
        if (!name) throw std::runtime_error("missing k");
        if (name->is_null()) return;
        if (!name->is_string()) throw std::runtime_error("k is not a text");
        auto key = key_for(name->get_ref<const std::string&>());
        if (!key) return;
        if (t == input::key_down)
            press(*key);
        else
            release(*key);
    } else if (t == input::type_text) {
        const Json* text = member(ev, input::member::text);
        if (!text) return;
        if (!text->is_string()) throw std::runtime_error("s is not a text");
        const std::u32string typed = decode_utf8(text->get_ref<const std::string&>());
        if (typed.size() > max_typed_characters) throw std::runtime_error("s is too long to type in one event");
        backend_->type(typed);
    }
}

void InputInjector::press(const InputKey& key) {
    backend_->key(key, true);
    if (std::find(held_keys_.begin(), held_keys_.end(), key) == held_keys_.end()) held_keys_.push_back(key);
}

void InputInjector::release(const InputKey& key) {
    backend_->key(key, false);
    std::erase(held_keys_, key);
}

void InputInjector::release_all() {
    std::lock_guard lock(mutex_);
    std::string first_error;
    auto attempt = [&](auto&& step) {
        try {
            step();
        } catch (const std::exception& e) {
            if (first_error.empty()) first_error = e.what();
        }
    };
    for (MouseButton button : held_buttons_) attempt([&] { backend_->button(button, false); });
    for (auto key = held_keys_.rbegin(); key != held_keys_.rend(); ++key) attempt([&] { backend_->key(*key, false); });
    held_buttons_.clear();
    held_keys_.clear();
    attempt([&] { backend_->restore_keyboard(); });
    if (!first_error.empty()) report(first_error.c_str());
}

}  // namespace tovrel
