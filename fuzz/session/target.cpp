// A Session's handlers under any sequence of control messages and binary messages, as a
// hostile relay or peer could send them. A script of lines:
//   c JSON             a control message (text the reader refuses is skipped, as the
//                      relay link fails the cycle on it before any handler)
//   b BYTES            a binary message as it arrives
//   s TEXT             a sealed message: TEXT sealed with the session key
//   f FID TEXT         a file chunk frame for transfer FID carrying TEXT sealed
//   k viewer|controlled  a session begins with the key
//   g                  the front end takes the latest frame
//   plain              (first line only) a front end without chat and files
// Checked: a handler fails only by raising; every event can be written as a JSON line
// (the engine prints them); input reaches the input facility only at a controlled end
// (releasing what is held excepted);
// chat and file events come only from a front end that offers them; a viewer's area is
// taken only within bounds.
#include <cstdint>
#include <filesystem>
#include <numeric>

#include "core/session/session.hpp"
#include "core/wire/file_chunk.hpp"
#include "fuzz_check.hpp"
#include "session_access.hpp"

using namespace tovrel;

namespace {

class CountingInput : public InputBackend {
public:
    explicit CountingInput(int& calls) : calls_(calls) {}
    Monitor monitor() override { return {0, 0, 1280, 720}; }
    void move_pointer(int, int) override { ++calls_; }
    // Releases are not counted: the end of a session lets go of what the viewer held.
    void button(MouseButton, bool down) override { calls_ += down; }
    void scroll(int steps) override {
        FUZZ_CHECK(steps >= -10 && steps <= 10);
        ++calls_;
    }
    void key(const InputKey&, bool down) override { calls_ += down; }
    void type(std::u32string_view text) override {
        FUZZ_CHECK(text.size() <= 256);
        ++calls_;
    }
    void restore_keyboard() override {}

private:
    int& calls_;
};

SessionKey fuzz_key() {
    SessionKey k{};
    std::iota(k.begin(), k.end(), std::uint8_t{7});
    return k;
}

Bytes bytes_of(std::string_view text) { return Bytes(text.begin(), text.end()); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const SessionKey key = fuzz_key();
    fuzz::Lines lines(fuzz::as_text(data, size));
    std::string_view line;

    int input_calls = 0;
    SessionOptions options;
    options.open_input = [&input_calls] { return std::make_unique<CountingInput>(input_calls); };
    options.features.chat = options.features.files = true;
    if (lines.next(line) && line == "plain")
        options.features.chat = options.features.files = false;
    else
        lines = fuzz::Lines(fuzz::as_text(data, size));

    static const std::filesystem::path incoming = std::filesystem::temp_directory_path() / "tovrel-fuzz-incoming";
    options.features.incoming_folder = incoming;
    std::string role;
    Session session(
        Creds{"d", "t"},
        [&](const Json& ev) {
            FUZZ_CHECK(ev.is_object() && ev.contains(event::name) && ev[event::name].is_string());
            const std::string name = ev.at(event::name);
            if (name == event::file_received) {
                // The front end's to move or delete; here it is deleted.
                FUZZ_CHECK(ev.contains("path") && ev.at("path").is_string());
                const std::filesystem::path path = ev.at("path").get<std::string>();
                FUZZ_CHECK(path.parent_path() == incoming);
                std::filesystem::remove(path);
            }
            if (name == event::chat || name == event::file_announced)
                FUZZ_CHECK(options.features.chat || options.features.files);
            const std::string printed = write_json(ev);
            FUZZ_CHECK(printed.find('\n') == std::string::npos);
        },
        options);

    for (int steps = 0; steps < 128 && lines.next(line); ++steps) {
        const std::string_view op = fuzz::take_word(line);
        const int calls_before = input_calls;
        try {
            if (op == "c") {
                Json msg;
                try {
                    msg = read_json(line);
                } catch (const std::invalid_argument&) {
                    continue;
                }
                SessionTestAccess::control(session, msg);
            } else if (op == "b") {
                SessionTestAccess::media(session, bytes_of(line));
            } else if (op == "s") {
                SessionTestAccess::media(session, seal_message(key, bytes_of(line)));
            } else if (op == "f") {
                const std::string_view fid = fuzz::take_word(line);
                if (fid.size() > 255) continue;
                SessionTestAccess::media(session, file_chunk::frame(fid, encrypt(key, bytes_of(line))));
            } else if (op == "k" && (line == "viewer" || line == "controlled")) {
                SessionTestAccess::fields(session).begin(std::string(line), key);
            } else if (op == "g") {
                (void)session.get_frame();
            }
        } catch (const std::exception&) {
            // A failing handler: the relay loop would drop the connection and reconnect.
        }
        FUZZ_CHECK(SessionTestAccess::input_idle(session));  // input is applied on a thread of its own
        const auto r = session.role();
        if (input_calls != calls_before) FUZZ_CHECK(session.key() && r == "controlled");
        // The sharing end only ever scales to an area it could encode.
        if (const auto a = session.peer_view_area())
            FUZZ_CHECK(a->width >= 1 && a->width <= video::max_side && a->height >= 1 && a->height <= video::max_side);
    }
    return 0;
}
