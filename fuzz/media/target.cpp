// The binary channel as a session peer fills it. The first byte sets the scene: bit 0
// controlled (else viewer), bit 1 a session key is held, bit 2 the rest is sealed with
// that key first (else it arrives as it is), bit 3 the front end offers chat, files, the
// clipboard and, at a viewer, video. Checked: nothing is taken without a key; a viewer
// never injects input; what is handed out as a frame is exactly the opened plaintext and
// never a JSON object, and a video frame handed out parses; file chunk frames and chat go
// to the front end (as events) only when it offers them; no single event makes the input
// facility scroll or type without bound; only a receipt at the sharing end moves its count
// of frames in flight, and only down.
#include <cstdint>
#include <memory>
#include <numeric>

#include "core/session/session.hpp"
#include "core/wire/video_frame.hpp"
#include "fake_clipboard.hpp"
#include "fuzz_check.hpp"
#include "session_access.hpp"

using namespace tovrel;

namespace {

struct Calls {
    int count = 0;
};

// The input facility of a 1920x1080 screen that only counts and checks what it is asked.
class CheckingInput : public InputBackend {
public:
    explicit CheckingInput(Calls& calls) : calls_(calls) {}
    Monitor monitor() override { return {0, 0, 1920, 1080}; }
    void move_pointer(int, int) override { ++calls_.count; }
    void button(MouseButton, bool) override { ++calls_.count; }
    void scroll(int steps) override {
        FUZZ_CHECK(steps >= -10 && steps <= 10);
        ++calls_.count;
    }
    void key(const InputKey&, bool) override { ++calls_.count; }
    void type(std::u32string_view text) override {
        FUZZ_CHECK(text.size() <= 256);
        ++calls_.count;
    }
    void restore_keyboard() override {}

private:
    Calls& calls_;
};

SessionKey fuzz_key() {
    SessionKey k{};
    std::iota(k.begin(), k.end(), std::uint8_t{1});
    return k;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::uint8_t scene = data[0];
    const bool controlled = scene & 1, keyed = scene & 2, seal_first = scene & 4, features = scene & 8;
    const std::span<const std::uint8_t> rest(data + 1, size - 1);
    static const SessionKey key = fuzz_key();

    Calls calls;
    int events = 0;
    SessionOptions options;
    options.open_input = [&calls] { return std::make_unique<CheckingInput>(calls); };
    options.features.chat = features;
    options.features.files = features;
    options.features.clipboard = features;
    options.video.decode = features;
    tovrel::test::FakeClipboardDesk clipboard;
    options.open_clipboard = clipboard.opener();
    Session session(
        Creds{"d", "t"}, [&events](const Json&) { ++events; }, options);
    if (keyed) SessionTestAccess::fields(session).begin(controlled ? "controlled" : "viewer", key);
    if (keyed) SessionTestAccess::begin_video(session);
    auto& sent_frames = SessionTestAccess::sent_frames(session);
    for (std::uint64_t n = 1; n <= 3; ++n) sent_frames.sent(n, FrameWindow::Clock::now());

    const Bytes msg = seal_first ? seal_message(key, rest) : Bytes(rest.begin(), rest.end());
    SessionTestAccess::media(session, msg);
    FUZZ_CHECK(SessionTestAccess::input_idle(session));  // input is applied on a thread of its own

    // Only a receipt at the sharing end moves its count, and never up.
    FUZZ_CHECK(sent_frames.in_flight() <= 3);
    if (!keyed || !controlled) FUZZ_CHECK(sent_frames.in_flight() == 3);

    const auto frame = session.get_frame();
    if (!keyed) {
        FUZZ_CHECK(!frame && calls.count == 0 && events == 0);
        return 0;
    }
    if (!controlled) FUZZ_CHECK(calls.count == 0);
    if (!features) FUZZ_CHECK(events == 0);
    if (frame) {
        FUZZ_CHECK(seal_first && std::equal(frame->begin(), frame->end(), rest.begin(), rest.end()));
        try {
            FUZZ_CHECK(
                !read_json(std::string_view(reinterpret_cast<const char*>(frame->data()), frame->size())).is_object());
        } catch (const std::invalid_argument&) {
        }
        FUZZ_CHECK(calls.count == 0);
        if (features && !controlled && video::is_video(*frame)) FUZZ_CHECK(video::parse(*frame));
    }
    return 0;
}
