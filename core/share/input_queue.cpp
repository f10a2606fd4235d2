#include "core/share/input_queue.hpp"

#include <cmath>
#include <string>

#include "core/base/stdout_lines.hpp"
#include "core/wire/input_events.hpp"
#include "core/wire/sealed_messages.hpp"

namespace tovrel {

namespace {

struct Refused {
    std::string why;
};

const Json* member(const Json& ev, const char* name) {
    const auto it = ev.find(name);
    return it == ev.end() ? nullptr : &*it;
}

void copy_number(const Json& ev, const char* name, Json& out) {
    const Json* v = member(ev, name);
    if (!v) return;
    if (!v->is_number()) throw Refused{std::string(name) + " is not a number"};
    out[name] = *v;
}

bool short_text(const Json& v, std::size_t most) {
    return v.is_string() && v.get_ref<const std::string&>().size() <= most;
}

}  // namespace

std::optional<Json> queued_input_event(const Json& ev) {
    const Json* kind = ev.is_object() ? member(ev, sealed::kind) : nullptr;
    if (!kind || !kind->is_string()) return std::nullopt;
    const std::string& t = kind->get_ref<const std::string&>();
    Json out{{sealed::kind, t}};
    try {
        if (t == input::mouse_move) {
            copy_number(ev, input::member::x, out);
            copy_number(ev, input::member::y, out);
        } else if (t == input::mouse_down || t == input::mouse_up) {
            if (const Json* b = member(ev, input::member::button)) {
                if (!short_text(*b, max_queued_name_bytes)) throw Refused{"unknown mouse button"};
                out[input::member::button] = *b;
            }
        } else if (t == input::mouse_wheel) {
            if (const Json* dy = member(ev, input::member::wheel_steps)) {
                if (!dy->is_number()) throw Refused{"dy is not an integer"};
                const double steps = dy->get<double>();
                if (std::isnan(steps)) throw Refused{"dy is not an integer"};
                out[input::member::wheel_steps] = std::abs(steps) > max_queued_wheel_steps
                                                      ? Json(std::copysign(max_queued_wheel_steps, steps))
                                                      : *dy;
            }
        } else if (t == input::key_down || t == input::key_up) {
            if (const Json* k = member(ev, input::member::key)) {
                if (!k->is_null() && !k->is_string()) throw Refused{"k is not a text"};
                if (k->is_string() && !short_text(*k, max_queued_name_bytes)) return std::nullopt;  // no such key
                out[input::member::key] = *k;
            }
        } else if (t == input::type_text) {
            if (const Json* s = member(ev, input::member::text)) {
                if (!s->is_string()) throw Refused{"s is not a text"};
                if (!short_text(*s, max_queued_text_bytes)) throw Refused{"s is too long to type in one event"};
                out[input::member::text] = *s;
            }
        } else {
            return std::nullopt;
        }
    } catch (const Refused& r) {
        print_line(std::string("input err: ") + r.why);
        return std::nullopt;
    }
    return out;
}

bool is_pointer_move(const Json& queued) {
    const Json* kind = member(queued, sealed::kind);
    return kind && *kind == input::mouse_move;
}

}  // namespace tovrel
