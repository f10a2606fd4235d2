// A client end (a Session with chat and files, as the desktop runs it) paired through a
// real tovrel-server with a hostile peer that sends whatever it likes: huge and lying
// file announcements, floods of input, deep nesting in every member it supplies, chat
// of the relay's largest message. The end under attack stays up, bounded and in control.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "core/base/text_cut.hpp"
#include "core/session/session.hpp"
#include "fake_devices.hpp"
#include "hostile_peer.hpp"
#include "local_relay.hpp"
#include "net_test_env.hpp"
#include "session_access.hpp"
#include "temp_dir.hpp"
#include "bounded_wait.hpp"

namespace tovrel::test {
namespace {

namespace fs = std::filesystem;

// An input facility as slow as a real one per step and per character: a wheel event of
// two billion steps, or megabytes of text, would keep it busy for days.
struct InputSeen {
    std::mutex mu;
    int calls = 0;
    int most_steps = 0;
    std::size_t most_typed = 0;
};

class SlowInput : public InputBackend {
public:
    explicit SlowInput(std::shared_ptr<InputSeen> seen) : seen_(std::move(seen)) {}
    Monitor monitor() override { return {0, 0, 1000, 500}; }
    void move_pointer(int, int) override {
        note(0, 0);
        std::this_thread::sleep_for(2ms);
    }
    void button(MouseButton, bool) override { note(0, 0); }
    void scroll(int steps) override {
        note(std::abs(steps), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(std::abs(steps)));
    }
    void key(const InputKey&, bool) override { note(0, 0); }
    void type(std::u32string_view text) override {
        note(0, text.size());
        std::this_thread::sleep_for(std::chrono::microseconds(100) * text.size());
    }
    void restore_keyboard() override {}

private:
    void note(int steps, std::size_t typed) {
        std::lock_guard lock(seen_->mu);
        ++seen_->calls;
        seen_->most_steps = std::max(seen_->most_steps, steps);
        seen_->most_typed = std::max(seen_->most_typed, typed);
    }
    std::shared_ptr<InputSeen> seen_;
};

std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

std::size_t files_in(const fs::path& folder) {
    if (!fs::exists(folder)) return 0;
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
}

template <class F>
bool eventually(F&& pred, std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (pred()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return pred();
}

// The end under attack, controlled by the peer once paired.
struct Victim {
    Recorder<Json> events;
    std::atomic<std::uint64_t> written{0};    // the last "file-receiving" got
    std::atomic<bool> record_progress{true};  // off: "file-receiving" only updates `written`
    std::shared_ptr<InputSeen> input = std::make_shared<InputSeen>();
    fs::path incoming;
    std::unique_ptr<Session> session;
    std::thread thread;

    Victim(LocalRelay& relay, fs::path folder, std::uint64_t max_file) : incoming(std::move(folder)) {
        SessionOptions o;
        o.service = relay.service();
        o.open_capture = [] { return std::make_unique<FakeCapture>(); };
        o.open_input = [seen = input] { return std::make_unique<SlowInput>(seen); };
        o.features.chat = o.features.files = true;
        o.features.incoming_folder = incoming;
        o.features.max_received_file_bytes = max_file;
        session = std::make_unique<Session>(
            relay.register_device("victim"), [this](const Json& ev) { note(ev); }, o);
        thread = std::thread([this] { session->start(); });
    }
    ~Victim() {
        session->shutdown();
        thread.join();
    }
    void note(const Json& ev) {
        if (ev.value("ev", "") == "file-receiving") {
            written = ev["got"].get<std::uint64_t>();
            if (!record_progress) return;
        }
        events.add(ev);
    }

    // The first event named `name` (and meeting `pred`) after `from` events.
    std::optional<Json> event(const std::string& name, std::function<bool(const Json&)> pred = nullptr,
                              std::chrono::milliseconds limit = 10s, std::size_t from = 0) const {
        std::optional<Json> found;
        events.wait(
            [&](const std::vector<Json>& v) {
                for (std::size_t i = from; i < v.size(); ++i)
                    if (v[i].value("ev", "") == name && (!pred || pred(v[i]))) {
                        found = v[i];
                        return true;
                    }
                return false;
            },
            limit);
        return found;
    }
    std::size_t count(const std::string& name) const {
        std::size_t n = 0;
        for (const auto& e : events.items()) n += e.value("ev", "") == name;
        return n;
    }
};

class HostilePeerTest : public ::testing::Test {
protected:
    // The victim online, the peer asking with the right PIN, the victim's user accepting.
    void pair(Victim& v, HostilePeer& peer) {
        ASSERT_TRUE(v.event("online"));
        peer.ask(v.session->device_id(), v.session->my_pin());
        ASSERT_TRUE(v.event("incoming"));
        v.session->answer(true);
        peer.await_accept();
    }

    // The victim still takes the peer's chat: nothing it was sent broke the session.
    void still_answers(Victim& v, HostilePeer& peer) {
        const std::size_t before = v.events.size();
        peer.send_control(Json{{"type", "chat"}, {"text", "still here"}});
        EXPECT_TRUE(v.event(
            "chat", [](const Json& e) { return e["text"] == "still here"; }, 10s, before))
            << "the victim no longer takes chat";
    }

    LocalRelay relay;
    TempDir incoming;
    ClientContext context{relay.ca().ca_file()};
};

struct Attack {
    const char* name;
    std::uint64_t max_file;
    std::function<void(Victim&, HostilePeer&)> run;
};

TEST_F(HostilePeerTest, FilesThatLieOrOverflowAreRefusedAndLeaveNothingBehind) {
    const std::uint64_t four_gib = SessionFeatures{}.max_received_file_bytes;
    const Bytes part(49152, 0x5A);
    const Attack attacks[] = {
        {"an announcement of 1e19 bytes", four_gib,
         [&](Victim& v, HostilePeer& peer) {
             peer.send_control(Json{{"type", "file-meta"}, {"fid", "f1"}, {"name", "big"}, {"size", 1e19}});
             const auto refused = v.event("file-refused");
             ASSERT_TRUE(refused);
             EXPECT_EQ((*refused)["reason"], "too-large");
             peer.send_file_chunk("f1", part);
             still_answers(v, peer);
             EXPECT_EQ(v.count("file-receiving"), 0u);
         }},
        {"an announcement beyond the free disk space", ~std::uint64_t{0},
         [&](Victim& v, HostilePeer& peer) {
             peer.send_control(
                 Json{{"type", "file-meta"}, {"fid", "f1"}, {"name", "big"}, {"size", std::uint64_t{1} << 60}});
             const auto refused = v.event("file-refused");
             ASSERT_TRUE(refused);
             EXPECT_EQ((*refused)["reason"], "no-space");
         }},
        {"more bytes than announced", four_gib,
         [&](Victim& v, HostilePeer& peer) {
             peer.send_control(Json{{"type", "file-meta"}, {"fid", "f1"}, {"name", "n"}, {"size", 100000}});
             for (int i = 0; i < 3; ++i) peer.send_file_chunk("f1", part);
             const auto refused = v.event("file-refused");
             ASSERT_TRUE(refused);
             EXPECT_EQ((*refused)["reason"], "too-many-bytes");
             still_answers(v, peer);
             EXPECT_EQ(v.count("file-received"), 0u);
             EXPECT_TRUE(eventually([&] { return files_in(v.incoming) == 0; })) << "a stopped transfer left its file";
         }},
        {"a new announcement while a file is unfinished", four_gib,
         [&](Victim& v, HostilePeer& peer) {
             peer.send_control(Json{{"type", "file-meta"}, {"fid", "f1"}, {"name", "a"}, {"size", 100000}});
             peer.send_file_chunk("f1", part);
             ASSERT_TRUE(v.event("file-receiving"));
             EXPECT_EQ(files_in(v.incoming), 1u);
             peer.send_control(Json{{"type", "file-meta"}, {"fid", "f2"}, {"name", "b"}, {"size", 10}});
             EXPECT_TRUE(eventually([&] { return files_in(v.incoming) == 0; }))
                 << "the replaced transfer left its file";
         }},
        {"the session ends while a file is unfinished", four_gib,
         [&](Victim& v, HostilePeer& peer) {
             peer.send_control(Json{{"type", "file-meta"}, {"fid", "f1"}, {"name", "a"}, {"size", 100000}});
             peer.send_file_chunk("f1", part);
             ASSERT_TRUE(v.event("file-receiving"));
             peer.send_control(Json{{"type", "end"}});
             ASSERT_TRUE(v.event("reset"));
             EXPECT_TRUE(eventually([&] { return files_in(v.incoming) == 0; })) << "the ended transfer left its file";
         }},
        {"an empty file, with folders and control characters in its name", four_gib,
         [&](Victim& v, HostilePeer& peer) {
             peer.send_control(Json{{"type", "file-meta"},
                                    {"fid", "f1"},
                                    {"name",
                                     "../\x01"
                                     "evil\n/..\\x\x1b[31m\xC2\x85.txt"},
                                    {"size", 0}});
             const auto received = v.event("file-received");
             ASSERT_TRUE(received);
             EXPECT_EQ((*received)["save_as"], "x[31m.txt");
             const fs::path path = (*received)["path"].get<std::string>();
             EXPECT_EQ(path.parent_path(), v.incoming);
             EXPECT_EQ(fs::file_size(path), 0u);
             EXPECT_EQ(mode_of(path), 0600u);
             EXPECT_EQ(mode_of(v.incoming), 0700u);
         }},
    };
    for (const auto& attack : attacks) {
        SCOPED_TRACE(attack.name);
        Victim v(relay, incoming.path() / "incoming", attack.max_file);
        HostilePeer peer(context, relay.server().port());
        pair(v, peer);
        attack.run(v, peer);
        fs::remove_all(incoming.path() / "incoming");
    }
}

TEST_F(HostilePeerTest, DeepNestingInEveryMemberThePeerSuppliesIsRefusedWithoutHarm) {
    // Sealed messages may be as large as the relay allows; 100,000 levels fit easily.
    const std::string deep = nested(100000);
    const std::string sealed_messages[] = {
        R"({"t": )" + deep + "}",
        R"({"t": "mm", "x": )" + deep + R"(, "y": 0.5})",
        R"({"t": "md", "b": )" + deep + "}",
        R"({"t": "mw", "dy": )" + deep + "}",
        R"({"t": "kd", "k": )" + deep + "}",
        R"({"t": "ty", "s": )" + deep + "}",
        R"({"t": "chatmsg", "s": )" + deep + "}",
    };
    Victim v(relay, incoming.path() / "incoming", SessionFeatures{}.max_received_file_bytes);
    HostilePeer peer(context, relay.server().port());
    pair(v, peer);
    for (const auto& msg : sealed_messages) {
        SCOPED_TRACE(msg.substr(0, 20));
        peer.send_sealed(msg);
        still_answers(v, peer);
    }
    // Members at the deepest nesting the reader takes are type-checked, not used.
    for (const char* msg : {R"({"t": "ty", "s": [[["x"]]]})", R"({"t": "kd", "k": {"a": [1]}})",
                            R"({"t": "md", "b": [["left"]]})", R"({"t": "chatmsg", "s": {"a": "b"}})"})
        peer.send_sealed(msg);
    still_answers(v, peer);
    EXPECT_EQ(v.count("chat"), std::size(sealed_messages) + 2)
        << "only the probes and the chat line with an object for text (shown empty)";
    {
        std::lock_guard lock(v.input->mu);
        EXPECT_EQ(v.input->calls, 0);
    }

    // A file announcement nesting far too deep (the relay drops it; a hostile relay would
    // pass it on and the victim drop it): the victim stays online, in the session.
    const std::size_t before = v.events.size();
    peer.send_text(R"({"type": "file-meta", "fid": )" + nested(30000) + R"(, "name": "n", "size": 1})");
    peer.send_control(Json{{"type", "chat"}, {"text", "still here"}});
    EXPECT_TRUE(v.event(
        "chat", [](const Json& e) { return e.value("text", "") == "still here"; }, 30s, before));
    EXPECT_FALSE(v.event("offline", nullptr, 200ms, before));
    EXPECT_FALSE(v.event("reset", nullptr, 0ms, before));
}

TEST_F(HostilePeerTest, ChatIsCutTo2000CodePointsHoweverLongItCame) {
    Victim v(relay, incoming.path() / "incoming", SessionFeatures{}.max_received_file_bytes);
    HostilePeer peer(context, relay.server().port());
    pair(v, peer);

    // Sealed: as long as the relay's largest message allows.
    std::string huge = R"({"t": "chatmsg", "s": ")";
    const std::size_t room = 16 * 1024 * 1024 - 64 - huge.size();
    for (std::size_t i = 0; i + 3 <= room; i += 3) huge += "ก";
    huge += "\"}";
    peer.send_sealed(huge);
    std::string expected;
    for (int i = 0; i < 2000; ++i) expected += "ก";
    EXPECT_TRUE(v.event(
        "chat", [&](const Json& e) { return e["text"] == expected; }, 20s * test::time_scale))
        << "the 16 MiB line was not cut";

    // As a control message: as long as the relay passes text on.
    const std::string line(60000, 'a');
    peer.send_control(Json{{"type", "chat"}, {"text", line}});
    EXPECT_TRUE(v.event("chat", [&](const Json& e) { return e["text"] == line.substr(0, 2000); }));
    for (const auto& e : v.events.items())
        if (e.value("ev", "") == "chat") {
            EXPECT_LE(e["text"].get<std::string>().size(), 2000u * 3);
        }
}

// A flood the injector could never keep up with, then the end of the session: the end
// is answered at once, nothing of the flood is applied afterwards, and no single event
// reached the input facility unbounded.
TEST_F(HostilePeerTest, InputFloodsNeverHoldUpTheEndOfTheSession) {
    const struct {
        const char* name;
        std::function<void(HostilePeer&)> flood;
        bool peer_ends;  // else the victim's user ends
        int most_calls;  // of the input facility: a bounded queue, and moves coalesced
    } floods[] = {
        {"wheel events of 2^31-1 steps",
         [](HostilePeer& peer) {
             for (int i = 0; i < 3000; ++i) peer.send_sealed(R"({"t": "mw", "dy": 2147483647})");
         },
         true, 3000},
        {"texts to type, of 256 characters and of 4 MiB",
         [](HostilePeer& peer) {
             peer.send_sealed(R"({"t": "ty", "s": ")" + std::string(4 << 20, 'a') + "\"}");
             const std::string line = R"({"t": "ty", "s": ")" + std::string(256, 'b') + "\"}";
             for (int i = 0; i < 2000; ++i) peer.send_sealed(line);
         },
         false, 2000},
        {"pointer moves",
         [](HostilePeer& peer) {
             for (int i = 0; i < 5000; ++i) peer.send_sealed(R"({"t": "mm", "x": 0.5, "y": 0.5})");
         },
         true, 2500},
    };
    for (const auto& f : floods) {
        SCOPED_TRACE(f.name);
        Victim v(relay, incoming.path() / "incoming", SessionFeatures{}.max_received_file_bytes);
        HostilePeer peer(context, relay.server().port());
        pair(v, peer);
        f.flood(peer);
        ASSERT_TRUE(eventually([&] {
            std::lock_guard lock(v.input->mu);
            return v.input->calls > 0;
        })) << "nothing of the flood was applied";

        const std::size_t before = v.events.size();
        const auto start = std::chrono::steady_clock::now();
        if (f.peer_ends)
            peer.send_control(Json{{"type", "end"}});
        else
            v.session->end();
        // The injector needs minutes for what was sent; the end must not wait for it.
        ASSERT_TRUE(v.event("reset", nullptr, 2s * test::time_scale, before)) << "the end waited for the injector";
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                start);
        std::cout << "[ figure ] " << f.name << ": end answered in " << took.count() << " ms" << std::endl;
        if (!f.peer_ends) {
            EXPECT_TRUE(peer.wait_control("ended", 2s * test::time_scale)) << "the peer was not told";
        }

        // What waited was dropped: a queue still being applied would go on for seconds.
        auto calls = [&] {
            std::lock_guard lock(v.input->mu);
            return v.input->calls;
        };
        std::this_thread::sleep_for(100ms);
        const int calls_after_end = calls();
        std::this_thread::sleep_for(500ms);
        EXPECT_EQ(calls(), calls_after_end) << "the flood went on being applied after the end";
        std::lock_guard lock(v.input->mu);
        EXPECT_LE(v.input->most_steps, 10);
        EXPECT_LE(v.input->most_typed, 256u);
        EXPECT_LE(v.input->calls, f.most_calls);
    }
}

// Receipts for frames the victim never sent, in every form, by the ten thousand: none
// counts, the share is never held back by them, and the victim still answers.
TEST_F(HostilePeerTest, AFloodOfReceiptsForFramesNeverSentChangesNothing) {
    Victim v(relay, incoming.path(), 1 << 20);
    HostilePeer peer(context, relay.server().port());
    pair(v, peer);
    auto& sent_frames = SessionTestAccess::sent_frames(*v.session);
    for (int i = 0; i < 10000; ++i) {
        peer.send_sealed(R"({"t": "ack", "f": )" + std::to_string(i) + "}");
        if (i % 1000 == 0) {
            peer.send_sealed(R"({"t": "ack", "f": -1})");
            peer.send_sealed(R"({"t": "ack", "f": 281474976710656})");
            peer.send_sealed(R"({"t": "ack", "f": "1"})");
            peer.send_sealed(R"({"t": "ack"})");
        }
    }
    still_answers(v, peer);
    EXPECT_FALSE(sent_frames.acknowledging()) << "a receipt for no frame sent made the victim count receipts";
    EXPECT_LE(sent_frames.in_flight(), 32u);
    EXPECT_TRUE(sent_frames.wait_room(0ms));
}

long rss_kib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    return -1;
}

// The peer streams a file of 1 GiB (generated chunk by chunk, staying at most a few MiB
// ahead of what the victim has written, as a sender that waits for its chunks does); the
// victim's memory grows by less than 64 MB. TOVREL_BIG_FILE_MIB changes the size.
TEST_F(HostilePeerTest, AGigabyteFileGoesToDiskInBoundedMemory) {
    const char* mib_env = std::getenv("TOVREL_BIG_FILE_MIB");
    const std::uint64_t size = (mib_env ? std::strtoull(mib_env, nullptr, 10) : 1024) << 20;
    Victim v(relay, incoming.path() / "incoming", SessionFeatures{}.max_received_file_bytes);
    HostilePeer peer(context, relay.server().port());
    pair(v, peer);

    v.record_progress = false;
    std::atomic<long> peak{0};
    std::atomic<bool> done{false};
    const long base = rss_kib();
    std::thread sampler([&] {
        while (!done) {
            peak = std::max(peak.load(), rss_kib());
            std::this_thread::sleep_for(20ms);
        }
    });
    const auto start = std::chrono::steady_clock::now();
    peer.send_control(Json{{"type", "file-meta"}, {"fid", "big"}, {"name", "big.bin"}, {"size", size}});
    Bytes part(49152);
    for (std::uint64_t sent = 0; sent < size;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(part.size(), size - sent));
        for (std::size_t i = 0; i < n; ++i) part[i] = static_cast<std::uint8_t>((sent + i) * 131);
        peer.send_file_chunk("big", std::span(part.data(), n));
        sent += n;
        // At most 4 MiB ahead of the victim's writer.
        ASSERT_TRUE(eventually([&] { return sent <= v.written + (4u << 20); }, 10s)) << "the victim stopped writing";
    }
    const auto received = v.event("file-received", nullptr, 60s);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    done = true;
    sampler.join();
    ASSERT_TRUE(received) << "the file did not complete";
    const fs::path path = (*received)["path"].get<std::string>();
    EXPECT_EQ(fs::file_size(path), size);
    std::cout << "[ figure ] " << (size >> 20) << " MiB received in " << took.count() << " ms; RSS " << base / 1024
              << " MiB before, " << peak / 1024 << " MiB at most" << std::endl;
    // (AddressSanitizer keeps freed memory aside: no bound there.)
    if (!test::under_sanitizer) {
        EXPECT_LT(peak - base, 64 * 1024) << "the victim's memory grew with the file";
    }
    {
        std::ifstream in(path, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(size - 1));
        EXPECT_EQ(static_cast<std::uint8_t>(in.get()), static_cast<std::uint8_t>((size - 1) * 131));
    }
    fs::remove(path);
}

}  // namespace
}  // namespace tovrel::test
