// Session logic without a relay or a display: the binary channel's routing with and
// without the chat, file and clipboard features, input for the controlled end only, reset letting
// go of what the viewer still held, and the control messages a front end never asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "core/session/session.hpp"
#include "fake_clipboard.hpp"
#include "fake_devices.hpp"
#include "session_access.hpp"
#include "temp_dir.hpp"

namespace tovrel::test {
namespace {

const SessionKey key_a{1, 2, 3};
const SessionKey key_b{9, 8, 7};

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }
Bytes sealed(const SessionKey& k, const std::string& text) { return seal_message(k, bytes_of(text)); }

// A blob under `k` whose random nonce starts with the file chunk marker.
Bytes sealed_starting_with_marker(const SessionKey& k, const std::string& text) {
    for (;;) {
        Bytes b = encrypt(k, bytes_of(text));
        if (b.size() > 3 && b[0] == 0x46) return b;
    }
}

// A Session that never starts its relay loop, with a recording input facility.
struct Offline {
    std::shared_ptr<InputLog> log = std::make_shared<InputLog>();
    FakeClipboardDesk clipboard;
    TempDir incoming;
    std::mutex mu;
    std::vector<Json> events;
    std::unique_ptr<Session> session;

    explicit Offline(bool features_on, std::function<std::unique_ptr<InputBackend>()> open_input = {}) {
        SessionOptions o;
        o.open_input = open_input ? std::move(open_input) : [log = log] { return std::make_unique<FakeInput>(log); };
        o.open_capture = [] { return std::make_unique<FakeCapture>(); };
        o.features.chat = features_on;
        o.features.files = features_on;
        o.features.clipboard = features_on;
        o.open_clipboard = clipboard.opener();
        o.features.incoming_folder = incoming.path() / "incoming";
        session = std::make_unique<Session>(
            Creds{"d", "t"},
            [this](const Json& ev) {
                std::lock_guard lock(mu);
                events.push_back(ev);
            },
            o);
    }
    void keyed_as(const char* role) { SessionTestAccess::fields(*session).begin(role, key_a); }
    // The message as the network thread takes it, and any input it carried applied.
    void media(const Bytes& msg) {
        SessionTestAccess::media(*session, msg);
        EXPECT_TRUE(SessionTestAccess::input_idle(*session)) << "input still being applied after 5 s";
    }
    void control(const Json& msg) { SessionTestAccess::control(*session, msg); }
    std::vector<Json> taken_events() {
        std::lock_guard lock(mu);
        return std::exchange(events, {});
    }
};

// An object is never a picture: a kind this end does not take (a newer peer's message)
// is ignored, not handed to the front end as a frame.
TEST(SessionRouting, TheSlotTakesPicturesOnly) {
    const std::string jpeg = "\xFF\xD8\xFF\xE0 not json";
    const struct {
        const char* name;
        const char* role;
        Bytes msg;
        bool kept;
    } cases[] = {
        {"picture", role::viewer, sealed(key_a, jpeg), true},
        {"object without t", role::viewer, sealed(key_a, R"({"x": 1})"), false},
        {"object of another kind", role::viewer, sealed(key_a, R"({"t": "zz"})"), false},
        {"object whose t is no text", role::viewer, sealed(key_a, R"({"t": 5})"), false},
        {"clipboard text at the viewer", role::viewer, sealed(key_a, R"({"t": "clipboard", "s": "secret"})"), false},
        {"clipboard greeting", role::viewer, sealed(key_a, R"({"t": "clipboard"})"), false},
        {"input at the viewer", role::viewer, sealed(key_a, R"({"t": "kd", "k": "a"})"), false},
        {"JSON that is no object", role::viewer, sealed(key_a, "[1, 2]"), false},
        {"JSON text", role::viewer, sealed(key_a, R"("a")"), false},
        {"another key", role::viewer, sealed(key_b, jpeg), false},
        {"too short to open", role::viewer, Bytes{1, 2, 3}, false},
        {"input while controlled", role::controlled, sealed(key_a, R"({"t": "kd", "k": "a"})"), false},
        {"receipt at the viewer", role::viewer, sealed(key_a, R"({"t": "ack", "f": 1})"), false},
    };
    for (const bool features_on : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (features_on ? " (chat, files, clipboard)" : " (none)"));
            Offline f(features_on);
            f.keyed_as(c.role);
            f.media(c.msg);
            const auto frame = f.session->get_frame();
            EXPECT_EQ(frame.has_value(), c.kept);
            if (frame) {
                EXPECT_EQ(*frame, decrypt(key_a, c.msg));
            }
            EXPECT_FALSE(f.session->get_frame());  // taking empties the slot
            // Only the controlled end makes an injector, and only for input.
            EXPECT_EQ(f.session->has_injector(), std::string(c.role) == role::controlled);
            EXPECT_TRUE(f.taken_events().empty());
            EXPECT_TRUE(f.clipboard.set().empty());  // no session was begun: nothing applied
        }
    }
}

// The sharing end counts the viewer's receipts; nothing else moves its count.
TEST(SessionRouting, ReceiptsReachTheSharingEndsCountOnly) {
    const struct {
        const char* name;
        const char* role;
        Bytes msg;
        std::size_t left;  // of frames 1, 2, 3 in flight
    } cases[] = {
        {"a receipt", role::controlled, sealed(key_a, R"({"t": "ack", "f": 2})"), 1},
        {"the newest frame's", role::controlled, sealed(key_a, R"({"t": "ack", "f": 3})"), 0},
        {"a frame never sent", role::controlled, sealed(key_a, R"({"t": "ack", "f": 7})"), 3},
        {"its number as text", role::controlled, sealed(key_a, R"({"t": "ack", "f": "2"})"), 3},
        {"under another key", role::controlled, sealed(key_b, R"({"t": "ack", "f": 2})"), 3},
        {"in the clear", role::controlled, bytes_of(R"({"t": "ack", "f": 2})"), 3},
        {"at the viewer", role::viewer, sealed(key_a, R"({"t": "ack", "f": 2})"), 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Offline f(true);
        f.keyed_as(c.role);
        auto& window = SessionTestAccess::sent_frames(*f.session);
        const auto now = FrameWindow::Clock::now();
        for (std::uint64_t n = 1; n <= 3; ++n) window.sent(n, now);
        f.media(c.msg);
        EXPECT_EQ(window.in_flight(), c.left);
        EXPECT_FALSE(f.session->get_frame());
        EXPECT_TRUE(f.taken_events().empty());
    }
}

TEST(SessionRouting, ChatAndFileChunksAreTakenOnlyWhenSwitchedOn) {
    for (const bool features_on : {false, true}) {
        SCOPED_TRACE(features_on ? "chat and files" : "none");
        Offline f(features_on);
        f.keyed_as(role::viewer);

        f.media(sealed(key_a, R"({"t": "chatmsg", "s": "hi"})"));
        const auto chat_frame = f.session->get_frame();
        auto events = f.taken_events();
        if (features_on) {
            EXPECT_FALSE(chat_frame);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0], (Json{{"ev", "chat"}, {"from", ""}, {"text", "hi"}}));
        } else {
            EXPECT_FALSE(chat_frame);  // ignored, as by a peer without chat
            EXPECT_TRUE(events.empty());
        }

        // A sealed picture whose nonce starts with the marker: a file chunk where files
        // are on (of no transfer: dropped unopened), a picture where they are off.
        f.media(sealed_starting_with_marker(key_a, "picture"));
        EXPECT_EQ(f.session->get_frame().has_value(), !features_on);

        f.control(Json{{"type", "chat"}, {"from", "P"}, {"text", 12}});
        f.control(Json{{"type", "file-meta"}, {"fid", "f"}, {"name", "n"}, {"size", 1}});
        events = f.taken_events();
        if (features_on) {
            ASSERT_EQ(events.size(), 2u);
            EXPECT_EQ(events[0], (Json{{"ev", "chat"}, {"from", "P"}, {"text", ""}}));  // a number is no text
            EXPECT_EQ(events[1], (Json{{"ev", "file-announced"}, {"name", "n"}}));
        } else {
            EXPECT_TRUE(events.empty());
        }
    }
}

TEST(SessionRouting, AFileLargerThanTheLimitIsRefused) {
    Offline f(true);
    f.keyed_as(role::controlled);
    const std::uint64_t most = SessionFeatures{}.max_received_file_bytes;
    EXPECT_EQ(most, std::uint64_t{4} << 30);
    f.control(Json{{"type", "file-meta"}, {"fid", "big"}, {"name", "big.bin"}, {"size", most + 1}});
    Bytes chunk{0x46, 3, 'b', 'i', 'g'};
    const Bytes part = encrypt(key_a, bytes_of("part"));
    chunk.insert(chunk.end(), part.begin(), part.end());
    f.media(chunk);
    EXPECT_EQ(f.taken_events(),
              (std::vector<Json>{Json{{"ev", "file-refused"}, {"name", "big.bin"}, {"reason", "too-large"}}}));

    f.control(Json{{"type", "file-meta"}, {"fid", "big"}, {"name", "big.bin"}, {"size", most}});
    f.media(chunk);
    std::vector<Json> events;
    for (int i = 0; i < 500 && events.size() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        for (auto& e : f.taken_events()) events.push_back(std::move(e));
    }
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], (Json{{"ev", "file-announced"}, {"name", "big.bin"}}));
    EXPECT_EQ(events[1], (Json{{"ev", "file-receiving"}, {"got", 4}, {"size", most}}));
}

TEST(SessionRouting, NothingIsOpenedWithoutAKey) {
    Offline f(true);
    f.control(Json{{"type", "file-meta"}, {"fid", "f"}, {"name", "n"}, {"size", 1}});
    f.taken_events();
    f.media(sealed(key_a, "frame"));
    f.media(sealed(key_a, R"({"t": "chatmsg", "s": "hi"})"));
    f.media(sealed(key_a, R"({"t": "kd", "k": "a"})"));
    EXPECT_FALSE(f.session->get_frame());
    EXPECT_TRUE(f.taken_events().empty());
    EXPECT_FALSE(f.session->has_injector());
}

TEST(SessionRouting, EndedClearsTheSessionAndReleasesHeldInput) {
    Offline f(false);
    f.control(Json{{"type", "key"}, {"pub", "pub"}});
    f.control(Json{{"type", "incoming"}, {"from", "P"}});
    f.keyed_as(role::controlled);
    f.media(sealed(key_a, R"({"t": "kd", "k": "a"})"));
    f.media(sealed(key_a, R"({"t": "md", "b": "left"})"));
    SessionTestAccess::put_frame(*f.session, bytes_of("old"));
    EXPECT_EQ(f.session->peer_id(), "P");  // the engine remembers who asked
    f.taken_events();

    f.control(Json{{"type", "ended"}});
    ASSERT_TRUE(SessionTestAccess::input_idle(*f.session));
    EXPECT_FALSE(f.session->key());
    EXPECT_FALSE(f.session->role());
    EXPECT_FALSE(f.session->peer_id());
    EXPECT_FALSE(f.session->get_frame());
    EXPECT_FALSE(f.session->peer_pub());  // a new session needs the peer's key of that time
    EXPECT_TRUE(f.session->has_injector());
    EXPECT_EQ(f.taken_events(), (std::vector<Json>{Json{{"ev", "reset"}}}));
    auto log = f.log->get();
    ASSERT_EQ(log.size(), 4u);
    std::sort(log.begin() + 2, log.end());
    EXPECT_EQ(log, (std::vector<std::string>{"press a", "down left", "release a", "up left"}));

    // Input after the end is not applied.
    f.media(sealed(key_a, R"({"t": "kd", "k": "b"})"));
    EXPECT_EQ(f.log->get().size(), 4u);
}

TEST(SessionRouting, AnInjectorThatCannotBeMadeDropsTheEventAndIsTriedAgain) {
    int attempts = 0;
    auto log = std::make_shared<InputLog>();
    Offline f(false, [&]() -> std::unique_ptr<InputBackend> {
        if (++attempts == 1) throw std::runtime_error("no input facility");
        return std::make_unique<FakeInput>(log);
    });
    f.keyed_as(role::controlled);
    f.media(sealed(key_a, R"({"t": "kd", "k": "a"})"));
    EXPECT_FALSE(f.session->has_injector());
    f.media(sealed(key_a, R"({"t": "kd", "k": "b"})"));
    EXPECT_TRUE(f.session->has_injector());
    EXPECT_EQ(log->get(), (std::vector<std::string>{"press b"}));
    EXPECT_EQ(attempts, 2);
}

TEST(SessionRouting, ControlMessagesTheFrontEndNeverAskedFor) {
    Offline f(true);
    // Client-to-relay kinds, unknown kinds and messages without a text type change nothing.
    for (const Json& msg : {Json{{"type", "accept"}}, Json{{"type", "zzz"}}, Json{{"x", 1}}, Json{{"type", 3}}})
        f.control(msg);
    EXPECT_TRUE(f.taken_events().empty());
    EXPECT_FALSE(f.session->role());

    // What a handler cannot use fails the relay cycle.
    EXPECT_THROW(f.control(Json::array({1})), std::runtime_error);
    EXPECT_THROW(f.control(Json{{"type", "key"}}), std::runtime_error);
    EXPECT_THROW(f.control(Json{{"type", "key"}, {"pub", 5}}), std::runtime_error);
    EXPECT_THROW(f.control(Json{{"type", "incoming"}}), std::runtime_error);
}

}  // namespace
}  // namespace tovrel::test
