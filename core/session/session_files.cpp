// Session: file transfer, for front ends that offer it. The sending end announces a file
// with a control message and sends it in sealed chunk frames from a worker thread; the
// receiving end collects the chunks of the one transfer it was told of and hands the
// whole file to its front end, which decides where it goes.
#include <cmath>
#include <fstream>
#include <iostream>
#include <stdexcept>

#include <openssl/rand.h>

#include "core/base/text_cut.hpp"
#include "core/session/session.hpp"
#include "core/wire/control_messages.hpp"
#include "core/wire/file_chunk.hpp"

namespace tovrel {

namespace {

// 8 random bytes as 16 lower-case hexadecimal digits.
std::string new_transfer_id() {
    unsigned char raw[8];
    if (RAND_bytes(raw, sizeof raw) != 1) throw std::runtime_error("no random bytes for a transfer ID");
    static const char* const hex = "0123456789abcdef";
    std::string id;
    for (unsigned char b : raw) {
        id += hex[b >> 4];
        id += hex[b & 0xF];
    }
    return id;
}

// The announced length; a negative or non-numeric one counts as 0, a fraction rounds up
// (the transfer completes once at least that many bytes are in).
std::uint64_t announced_size(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) return v.get<std::int64_t>() > 0 ? static_cast<std::uint64_t>(v.get<std::int64_t>()) : 0;
    if (v.is_number_float()) {
        const double d = std::ceil(v.get<double>());
        return d > 0 && d < 1.8e19 ? static_cast<std::uint64_t>(d) : 0;
    }
    return 0;
}

}  // namespace

// ---- sending ----

bool Session::can_send_file() const { return fields_.key() && fields_.peer_id(); }

void Session::send_file(const std::filesystem::path& path) {
    if (!options_.features.files) throw std::logic_error("file transfer is not switched on");
    const std::string name = path.filename().string();
    const std::string fid = new_transfer_id();
    const std::uint64_t size = std::filesystem::file_size(path);
    link_.send_text(Json{{control::type, control::file_meta},
                         {control::member::fid, fid},
                         {control::member::name, name},
                         {control::member::size, size}});
    workers_.start([this, path, name, fid, size] { send_file_worker(path, name, fid, size); });
}

void Session::send_file_worker(const std::filesystem::path& path, const std::string& name, const std::string& fid,
                               std::uint64_t size) {
    try {
        std::ifstream in(path, std::ios::binary);
        if (!in) throw std::runtime_error("cannot open " + path.string());
        std::uint64_t sent = 0;
        Bytes chunk(file_chunk::payload_size);
        for (;;) {
            in.read(reinterpret_cast<char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
            const auto n = static_cast<std::size_t>(in.gcount());
            if (n == 0) {
                if (in.bad()) throw std::runtime_error("cannot read " + path.string());
                break;
            }
            const auto key = fields_.key();
            if (!key) throw std::runtime_error("the session ended");
            auto done = link_.send_binary_future(file_chunk::frame(fid, encrypt(*key, std::span(chunk.data(), n))));
            if (done.wait_for(options_.chunk_wait) != std::future_status::ready)
                throw std::runtime_error("a file chunk was not sent in time");
            done.get();
            sent += n;
            emit(Json{{event::name, event::file_sending}, {"sent", sent}, {"size", size}});
        }
        emit(Json{{event::name, event::file_sent}, {"name", name}});
    } catch (const std::exception& e) {
        std::cerr << "file send: " << e.what() << std::endl;
    }
}

// ---- receiving (network thread) ----

// Members of another type than announced count as missing: a transfer without a text
// `fid` matches no chunk, a name that is no text is "", a size that is no number is 0.
void Session::on_file_meta(const Json& msg) {
    std::optional<std::string> fid;
    std::string name;
    std::uint64_t size = 0;
    if (const auto it = msg.find(control::member::fid); it != msg.end() && it->is_string())
        fid = it->get<std::string>();
    if (const auto it = msg.find(control::member::name); it != msg.end() && it->is_string())
        name = it->get<std::string>();
    if (const auto it = msg.find(control::member::size); it != msg.end()) size = announced_size(*it);
    incoming_files_.announce(std::move(fid), std::move(name), size);
}

// A chunk of the transfer being received is opened and handed to the writer; any other is
// dropped unopened.
void Session::on_file_chunk(const Bytes& msg) {
    const auto chunk = file_chunk::parse(msg);
    if (!chunk || !incoming_files_.expects(chunk->fid)) return;
    const auto key = fields_.key();
    if (!key) return;
    Bytes part;
    try {
        part = decrypt(*key, chunk->sealed);
    } catch (...) {
        return;
    }
    incoming_files_.take(std::move(part));
}

}  // namespace tovrel
