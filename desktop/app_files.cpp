// App: the file dialogs around the session's file transfer: choosing what to send, and
// where a received file (or one the page hands over) is saved.
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "core/base/file_names.hpp"
#include "core/base/stdout_lines.hpp"
#include "core/session/file_receiver.hpp"
#include "desktop/app.hpp"
#include "desktop/page_script.hpp"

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
    const auto path = ev.find("path");
    if (path == ev.end() || !path->is_string()) return;
    std::string name = ev.value("name", "");
    std::string save_as = ev.value("save_as", "");
    std::filesystem::path received = path->get<std::string>();
    workers_.start([this, name = std::move(name), save_as = std::move(save_as), received = std::move(received)] {
        save_file(name, save_as, received);
    });
}

void App::show_file_refused(const Json& ev) {
    const auto reason = ev.find("reason");
    const std::string why = reason != ev.end() && reason->is_string() ? reason->get<std::string>() : "";
    const std::string name = ev.value("name", "");
    if (why == file_refusal::too_large)
        show_file_progress(format_text("⛔ ไม่รับไฟล์ %s: ไฟล์ใหญ่เกินไป", name));
    else if (why == file_refusal::no_space)
        show_file_progress(format_text("⛔ ไม่รับไฟล์ %s: พื้นที่ดิสก์ไม่พอ", name));
    else
        show_file_progress(format_text("⛔ รับไฟล์ %s ไม่สำเร็จ", name));
}

// The user chooses where; the received file is moved there, and deleted when the user
// cancels or the move fails. Failures give one "save err:" line.
void App::save_file(const std::string& name, const std::string& save_as, const std::filesystem::path& received) {
    try {
        const auto w = window();
        if (!w) throw std::runtime_error("no main window");
        const auto path = facility_.save_file(*w, save_title, save_as);
        if (!path) {
            std::filesystem::remove(received);
            return;
        }
        move_file(received, *path);
        show_file_progress(format_text("✅ บันทึกไฟล์ %s แล้ว", name));
    } catch (const std::exception& e) {
        std::error_code ignored;
        std::filesystem::remove(received, ignored);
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
