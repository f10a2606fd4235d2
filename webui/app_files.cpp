// App: chat and file transfer.
#include <cmath>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <openssl/rand.h>

#include "core/stdout_lines.hpp"
#include "core/text_cut.hpp"
#include "webui/app.hpp"
#include "webui/page_script.hpp"

namespace tovrel {

namespace {

// Chat, and file transfer in both directions. To send, send_file() announces the file in a text
// message, then a worker reads it piece by piece, encrypts each piece with the session key and
// sends it as a binary frame. To receive, _on_file_meta() opens a record in incoming_file_,
// _on_file_chunk() adds decrypted pieces until the announced size is reached, and a worker then
// asks the user where to save. Progress in both directions goes to the page's fileProg element.
constexpr std::size_t chunk_size = 49152;
constexpr std::uint8_t file_chunk_marker = 0x46;

// 8 random bytes as 16 lower-case hexadecimal digits.
std::string new_transfer_id() {
    unsigned char raw[8];
    // RAND_bytes returns 1 only on success; otherwise `raw` must not be used.
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for a transfer ID");
    static const char* const hex = "0123456789abcdef";
    std::string id;
    for (unsigned char b : raw) {
        id += hex[b >> 4];
        id += hex[b & 0xF];
    }
    return id;
}

// What the peer calls the file, reduced to a bare name: never a folder or a path.
std::string suggested_name(const std::string& announced) {
    // Cuts at either kind of separator: "C:\docs\a.txt" gives "a.txt", while "docs/" gives an
    // empty name.
    const auto cut = announced.find_last_of("/\\");
    std::string name = cut == std::string::npos ? announced : announced.substr(cut + 1);
    if (name == "." || name == "..") name.clear();
    return name;
}

// The announced length; a negative or non-numeric one counts as 0, a fraction rounds up
// (the transfer completes once at least that many bytes are in).
std::uint64_t announced_size(const Json& v) {
    // Tested before the signed case so that values above the int64 range stay whole.
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return v.get<std::int64_t>() > 0 ? static_cast<std::uint64_t>(v.get<std::int64_t>()) : 0;
    if (v.is_number_float()) {
        const double d = std::ceil(v.get<double>());
        // The upper bound lies just below 2^64, since converting a double outside the target's
        // range is undefined. 1000.2 becomes 1001; NaN fails both comparisons and gives 0.
        return d > 0 && d < 1.8e19 ? static_cast<std::uint64_t>(d) : 0;
    }
    return 0;
}

void write_file(const std::filesystem::path& path, std::span<const std::uint8_t> data) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) throw std::runtime_error("cannot open " + path.string() + " for writing");
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so a write that fails only at that point is still caught by the
    // check below; the destructor would hide it.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

}  // namespace

// ---- chat ----

void App::send_chat(const Json& text) {
    link_.send_text(Json{{"type", "chat"}, {"text", first_code_points(text_form(text), 2000)}});
}

// ---- sending a file ----

std::string App::send_file() {
    // "started" means only that the worker is running, not that anything has arrived.
    if (!state_.key() || !state_.peer_id()) return "no-session";
    const auto w = window();
    if (!w) throw std::runtime_error("no main window");
    const auto path = facility_.open_file(*w, "เปิดไฟล์");
    if (!path) return "cancelled";
    const std::string name = path->filename().string();
    const std::string fid = new_transfer_id();
    // Throws if the size can't be read, before anything has been announced to the peer.
    const std::uint64_t size = std::filesystem::file_size(*path);
    // Handed to the link before the worker exists, so no chunk can go ahead of it;
    // _on_file_chunk() drops chunks that have no announcement.
    link_.send_text(Json{{"type", "file-meta"}, {"fid", fid}, {"name", name}, {"size", size}});
    workers_.start([this, path = *path, name, fid, size] { _send_file_worker(path, name, fid, size); });
    return "started";
}

void App::_send_file_worker(std::filesystem::path path, std::string name, std::string fid, std::uint64_t size) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + path.string());
        std::uint64_t sent = 0;
        Bytes chunk(chunk_size);
        for (;;) {
            in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
            const auto n = static_cast<std::size_t>(in.gcount());
            // The last, short read still reports its bytes through gcount(); the read after it
            // gives 0 and ends the loop. A 100000-byte file goes out as 49152, 49152 and 1696
            // bytes.
            if (n == 0) {
                if (in.bad()) throw std::runtime_error("cannot read " + path.string());
                break;
            }
            // Fetched again for each chunk, so a session that ends stops the transfer at the next
            // one.
            const auto k = key();
            if (!k) throw std::runtime_error("the session ended");
            const Bytes blob = encrypt(*k, std::span(chunk.data(), n));
            Bytes frame;
            frame.reserve(2 + fid.size() + blob.size());
            frame.push_back(file_chunk_marker);
            // The ID's length must fit in one byte. With the 16-digit IDs made here, the encrypted
            // data starts at offset 18.
            frame.push_back(static_cast<std::uint8_t>(fid.size()));
            frame.insert(frame.end(), fid.begin(), fid.end());
            frame.insert(frame.end(), blob.begin(), blob.end());
            auto done = link_.send_binary_future(std::move(frame));
            // Waiting here keeps one chunk of this file under way at a time instead of queuing the
            // whole file; get() then rethrows a failed send.
            if (done.wait_for(options_.timings.chunk_wait) != std::future_status::ready)
                throw std::runtime_error("a file chunk was not sent in time");
            done.get();
            sent += n;
            ui_run_safe(set_text_js("fileProg", format_text("%s %%", std::to_string(percent(sent, size)))));
        }
        ui_run_safe(set_text_js("fileProg", format_text("✅ ส่ง %s แล้ว", name)));
    } catch (const std::exception& e) {
        std::cerr << "file send: " << e.what() << std::endl;
    }
}

// ---- receiving a file ----

void App::_on_file_meta(const Json& msg) {
    IncomingFile file;
    if (const auto it = msg.find("fid"); it != msg.end()) file.fid = text_form(*it);
    if (const auto it = msg.find("name"); it != msg.end()) file.name = text_form(*it);
    if (const auto it = msg.find("size"); it != msg.end()) file.size = announced_size(*it);
    const std::string name = file.name;
    // Replaces an unfinished transfer along with its chunks. Missing fields keep their defaults:
    // no ID, an empty name, size 0.
    incoming_file_ = std::move(file);
    ui_run_safe(set_text_js("fileProg", format_text("📥 กำลังรับไฟล์ %s...", name)));
}

void App::_on_file_chunk(std::span<const std::uint8_t> blob) {
    const auto k = key();
    if (!k || !incoming_file_) return;
    Bytes chunk;
    try {
        chunk = decrypt(*k, blob);
    } catch (...) {
        // A piece that doesn't decrypt is dropped without being counted, and the transfer stays
        // open.
        return;
    }
    IncomingFile& file = *incoming_file_;
    file.got += chunk.size();
    // The key is the count so far (0, 1, 2...), so walking the map restores arrival order.
    file.chunks.emplace(file.chunks.size(), std::move(chunk));
    ui_run_safe(set_text_js("fileProg", format_text("📥 รับแล้ว %s %%", std::to_string(percent(file.got, file.size)))));
    // With 100000 announced, totals of 49152 and 98304 return here and 100000 goes on; with size 0
    // the first chunk completes the file.
    if (file.got < file.size) return;
    Bytes data;
    data.reserve(file.got);
    for (auto& [n, part] : file.chunks) data.insert(data.end(), part.begin(), part.end());
    std::string name = std::move(file.name);
    // `file` refers into this record and is invalid from here on, so the name is moved out first.
    incoming_file_.reset();
    // The dialog waits for the user, so it runs on a worker and the network thread can go on.
    workers_.start([this, name = std::move(name), data = std::move(data)]() mutable {
        _save_file(std::move(name), std::move(data));
    });
}

void App::_save_file(std::string name, Bytes data) {
    try {
        const auto w = window();
        if (!w) throw std::runtime_error("no main window");
        const auto path = facility_.save_file(*w, "บันทึกไฟล์", suggested_name(name));
        if (!path) return;
        write_file(*path, data);
        ui_run_safe(set_text_js("fileProg", format_text("✅ บันทึกไฟล์ %s แล้ว", name)));
    } catch (const std::exception& e) {
        print_line(std::string("save err: ") + e.what());
    }
}

bool App::save_incoming_file(const std::string& name, const std::string& data_b64) {
    const auto w = window();
    if (!w) throw std::runtime_error("no main window");
    const auto path = facility_.save_file(*w, "บันทึกไฟล์", suggested_name(name));
    if (!path) return false;
    // Decoded only after a path is chosen, and before write_file() truncates whatever is there.
    const Bytes data = base64_decode(data_b64);
    write_file(*path, data);
    return true;
}

}  // namespace tovrel
