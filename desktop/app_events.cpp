// App: what each session event shows in the main page and the status. Events from the
// network thread and from workers update the page on threads of their own and never
// wait; "connecting" comes on the bridge call's thread, before the request goes, and
// waits for its updates so the page is ready for a quick answer.
#include <map>

#include "core/base/text_cut.hpp"
#include "desktop/app.hpp"
#include "desktop/page_script.hpp"

namespace tovrel {

namespace {

const char* const online_text = "ออนไลน์ — พร้อมรับการเชื่อมต่อ";
// "Older version: the relay sees the PIN · " before the verification code.
const std::string older_peer_text = "⚠️ รุ่นเก่า: relay เห็น PIN · ";

std::string text_of(const Json& ev, const char* name) {
    const auto it = ev.find(name);
    return it == ev.end() ? std::string() : text_form(*it);
}

std::uint64_t count_of(const Json& ev, const char* name) {
    const auto it = ev.find(name);
    return it != ev.end() && it->is_number_unsigned() ? it->get<std::uint64_t>() : 0;
}

}  // namespace

void App::on_event(const Json& ev) {
    using Show = void (*)(App&, const Json&);
    static const std::map<std::string, Show, std::less<>> shows = {
        {event::online, [](App& a, const Json& e) { a.show_online(e); }},
        {event::offline, [](App& a, const Json& e) { a.show_offline(e); }},
        {event::connecting, [](App& a, const Json& e) { a.show_connecting(e); }},
        {event::incoming, [](App& a, const Json& e) { a.show_incoming(e); }},
        {event::viewing, [](App& a, const Json& e) { a.show_viewing(e); }},
        {event::controlled, [](App& a, const Json& e) { a.show_code(e); }},
        {event::wrong_pin, [](App& a, const Json& e) { a.show_wrong_pins(e); }},
        {event::new_pin, [](App& a, const Json& e) { a.post_page_update(set_text_js("myPin", text_of(e, "pin"))); }},
        {event::reset, [](App& a, const Json&) { a.show_reset(); }},
        {event::note, [](App& a, const Json& e) { a.show_note(e); }},
        {event::chat, [](App& a, const Json& e) { a.show_chat(e); }},
        {event::file_announced,
         [](App& a, const Json& e) { a.show_file_progress(format_text("📥 กำลังรับไฟล์ %s...", text_of(e, "name"))); }},
        {event::file_receiving,
         [](App& a, const Json& e) {
             a.show_file_progress(
                 format_text("📥 รับแล้ว %s %%", std::to_string(percent(count_of(e, "got"), count_of(e, "size")))));
         }},
        {event::file_received, [](App& a, const Json& e) { a.save_received_file(e); }},
        {event::file_refused, [](App& a, const Json& e) { a.show_file_refused(e); }},
        {event::file_sending,
         [](App& a, const Json& e) {
             a.show_file_progress(
                 format_text("%s %%", std::to_string(percent(count_of(e, "sent"), count_of(e, "size")))));
         }},
        {event::file_sent,
         [](App& a, const Json& e) { a.show_file_progress(format_text("✅ ส่ง %s แล้ว", text_of(e, "name"))); }},
    };
    const auto name = ev.find(event::name);
    if (name == ev.end() || !name->is_string()) return;
    if (const auto show = shows.find(name->get_ref<const std::string&>()); show != shows.end()) show->second(*this, ev);
}

void App::show_online(const Json& ev) {
    const std::string id = text_of(ev, "device_id");
    post_page_update(set_text_js("myId", id) + set_text_js("barTitle", "Tovrel — " + id) +
                     set_text_js("myPin", text_of(ev, "pin")));
    show_status("on", online_text);
}

void App::show_offline(const Json& ev) {
    const std::string reason = without_single_quotes(first_code_points(text_of(ev, "error"), 60));
    show_status("off", format_text("เชื่อมต่อใหม่ใน 5 วิ... (%s)", reason));
}

void App::show_connecting(const Json& ev) {
    const std::string target = text_of(ev, "peer");
    const std::string status = "กำลังขอเชื่อมต่อ...";
    set_status_now("busy", status);
    run_page_update(set_status_js("busy", status));
    run_page_update(show_js("v-session") + set_text_js("sessId", target) +
                    set_text_js("sessRole", "กำลังดูหน้าจอเครื่อง " + target));
}

void App::show_incoming(const Json& ev) {
    const std::string from = text_of(ev, "from");
    post_page_update("window._incFrom = " + page_literal(from) + ";" + set_text_js("incId", from) +
                     show_js("v-incoming"));
}

void App::show_viewing(const Json& ev) {
    post_page_update(show_js("v-session") + set_text_js("sessRole", "กำลังดูหน้าจอ") +
                     set_text_js("sessText", "กำลังรับภาพ..."));
    show_code(ev);
    workers_.start([this, code = text_of(ev, "code")] { open_viewer(code); });
}

// Both users see the same digits unless the relay swapped the keys. A session whose PIN
// went through the relay (an older peer's kind) says so first, at both ends.
void App::show_code(const Json& ev) {
    const std::string code = code_text(text_of(ev, "code"));
    if (code.empty()) return;
    const auto pake = ev.find("pake");
    const bool proved = pake != ev.end() && pake->is_boolean() && pake->get<bool>();
    post_page_update(set_text_js("sessCode", (proved ? "" : older_peer_text) + code + " — ต้องตรงกับของอีกฝ่าย"));
}

void App::show_wrong_pins(const Json& ev) {
    const std::uint64_t count = count_of(ev, "count");
    const std::string text = count == 0
                                 ? ""
                                 : format_text("⚠️ มีการใส่ PIN ผิด %s ครั้ง",
                                               std::to_string(count));
    post_page_update(set_text_js("pinWarn", text) +
                     "document.getElementById('pinWarn').hidden = " + (count == 0 ? "true" : "false") + ";");
}

void App::show_reset() {
    post_page_update(show_js("v-main"));
    show_status("on", online_text);
}

void App::show_note(const Json& ev) { post_page_update(set_text_js("note", text_of(ev, "text"))); }

void App::show_chat(const Json& ev) {
    post_page_update("addChat(" + page_literal(text_of(ev, "from")) + ", " + page_literal(text_of(ev, "text")) +
                     ", false);");
}

void App::show_file_progress(const std::string& text) { post_page_update(set_text_js("fileProg", text)); }

}  // namespace tovrel
