#include "engine/engine_commands.hpp"

#include <cstdint>
#include <stdexcept>

#include "core/wire/video_frame.hpp"

namespace tovrel {
namespace {

std::string text_arg(const Json& cmd, const char* name) {
    const auto it = cmd.find(name);
    if (it == cmd.end() || !it->is_string()) throw std::invalid_argument(std::string("'") + name + "' must be a text");
    return it->get<std::string>();
}

// A side of the viewer's area: a whole number the video stream can have.
int side_arg(const Json& cmd, const char* name) {
    const auto it = cmd.find(name);
    // An unsigned number above the signed range is refused before it could wrap.
    const bool whole = it != cmd.end() && it->is_number_integer() &&
                       !(it->is_number_unsigned() && it->get<std::uint64_t>() > std::uint64_t(video::max_side));
    const std::int64_t n = whole ? it->get<std::int64_t>() : 0;
    if (n < 1 || n > video::max_side)
        throw std::invalid_argument(std::string("'") + name + "' must be a whole number from 1 to 8192");
    return int(n);
}

Json error_reply(Json op, const std::string& why) { return Json{{"reply", std::move(op)}, {"error", why}}; }

}  // namespace

Json handle_command(const EngineOps& ops, std::string_view line) {
    Json cmd;
    try {
        cmd = read_json(line);
    } catch (const std::invalid_argument&) {
    }
    if (!cmd.is_object()) return error_reply(nullptr, "not a JSON object");
    const auto op_it = cmd.find("op");
    if (op_it == cmd.end() || !op_it->is_string()) return error_reply(nullptr, "'op' must be a text");
    const std::string op = op_it->get<std::string>();
    try {
        if (op == "connect_to") {
            const std::string target = text_arg(cmd, "target");
            const std::string pin = text_arg(cmd, "pin");
            const auto clear = cmd.find("pin_in_clear");
            if (clear != cmd.end() && !clear->is_boolean())
                throw std::invalid_argument("'pin_in_clear' must be true or false");
            ops.connect_to(target, pin, clear != cmd.end() && clear->get<bool>());
        } else if (op == "answer") {
            const auto ok = cmd.find("ok");
            if (ok == cmd.end() || !ok->is_boolean()) throw std::invalid_argument("'ok' must be true or false");
            ops.answer(ok->get<bool>());
        } else if (op == "end") {
            ops.end();
        } else if (op == "new_pin") {
            ops.new_pin();
        } else if (op == "send_input") {
            const auto ev = cmd.find("ev");
            if (ev == cmd.end() || !ev->is_object()) throw std::invalid_argument("'ev' must be an object");
            ops.send_input(*ev);
        } else if (op == "get_frame") {
            const auto frame = ops.get_frame();
            return Json{{"reply", "get_frame"}, {"frame", frame ? Json(base64_encode(*frame)) : Json()}};
        } else if (op == "video" && ops.video) {
            const auto on = cmd.find("decode");
            if (on == cmd.end() || !on->is_boolean()) throw std::invalid_argument("'decode' must be true or false");
            ops.video(on->get<bool>());
        } else if (op == "key_frame" && ops.key_frame) {
            ops.key_frame();
        } else if (op == "view" && ops.view) {
            ops.view(side_arg(cmd, "w"), side_arg(cmd, "h"));
        } else {
            return error_reply(op, "unknown op");
        }
        return Json{{"reply", op}};
    } catch (const std::exception& e) {
        return error_reply(op, e.what());
    }
}

LineRead read_bounded_line(std::istream& in, std::string& line, std::size_t max) {
    line.clear();
    bool too_long = false;
    for (int c; (c = in.get()) != std::char_traits<char>::eof();) {
        if (c == '\n') return too_long ? LineRead::too_long : LineRead::line;
        if (line.size() < max)
            line.push_back(static_cast<char>(c));
        else
            too_long = true;
    }
    if (too_long) return LineRead::too_long;
    return line.empty() ? LineRead::end : LineRead::line;
}

}  // namespace tovrel
