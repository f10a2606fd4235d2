// App: the file dialogs around the session's file transfer: choosing what to send, and
// where a received file (or one the page hands over) is saved.
#include <stdexcept>

#include "core/file_names.hpp"
#include "core/stdout_lines.hpp"
#include "webui/app.hpp"
#include "webui/page_script.hpp"

namespace tovrel {

namespace {

const char* const open_title = "เปิดไฟล์";
const char* const save_title = "บันทึกไฟล์";

}  // namespace

std::string App::send_file() {
    if (!session_.can_send_file()) return "no-session";
    const auto w = window();
    if (!w) throw std::runtime_error("no main window");
    const auto path = facility_.open_file(*w, open_title);
    if (!path) return "cancelled";
    session_.send_file(*path);
    return "started";
}

void App::save_received_file(const Json& ev) {
    const auto data = ev.find("data");
    if (data == ev.end() || !data->is_binary()) return;
    std::string name = ev.value("name", "");
    std::string save_as = ev.value("save_as", "");
    Bytes content(data->get_binary().begin(), data->get_binary().end());
    workers_.start([this, name = std::move(name), save_as = std::move(save_as), content = std::move(content)]() mutable {
        save_file(std::move(name), std::move(save_as), std::move(content));
    });
}

// The user chooses where; cancelling drops the file. Failures give one "save err:" line.
void App::save_file(std::string name, std::string save_as, Bytes data) {
    try {
        const auto w = window();
        if (!w) throw std::runtime_error("no main window");
        const auto path = facility_.save_file(*w, save_title, save_as);
        if (!path) return;
        write_whole_file(*path, data);
        show_file_progress(format_text("✅ บันทึกไฟล์ %s แล้ว", name));
    } catch (const std::exception& e) {
        print_line(std::string("save err: ") + e.what());
    }
}

bool App::save_incoming_file(const std::string& name, const std::string& data_b64) {
    const auto w = window();
    if (!w) throw std::runtime_error("no main window");
    const auto path = facility_.save_file(*w, save_title, bare_file_name(name));
    if (!path) return false;
    write_whole_file(*path, base64_decode(data_b64));
    return true;
}

}  // namespace tovrel
