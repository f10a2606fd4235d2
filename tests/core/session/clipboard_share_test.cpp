// Clipboard sharing between two ends, one of them played by the test: the greeting, the
// cap, the loop guard, the switch, the end of a session, and applying off the caller's
// thread.
#include <gtest/gtest.h>

#include "core/protocol/clipboard_message.hpp"
#include "core/session/clipboard_share.hpp"
#include "fake_clipboard.hpp"

namespace tovrel::test {
namespace {

using namespace std::chrono_literals;

const Json greeting{{"t", "clipboard"}};
Json text_message(const std::string& s) { return Json{{"t", "clipboard"}, {"s", s}}; }

struct OneEnd {
    FakeClipboardDesk desk;
    std::mutex mu;
    std::vector<Json> sent;
    ClipboardShare share{desk.opener(), [this](const Json& m) {
                             std::lock_guard lock(mu);
                             sent.push_back(m);
                         }};

    std::vector<Json> taken_sent() {
        std::lock_guard lock(mu);
        return std::exchange(sent, {});
    }
    // A session with a peer that greeted back.
    void in_session_with_greeting_peer() {
        share.begin();
        EXPECT_EQ(taken_sent(), std::vector<Json>{greeting});
        share.take(greeting);
    }
    // What was set on this end's clipboard once everything received has been applied.
    std::vector<std::string> applied() {
        EXPECT_TRUE(share.wait_idle(5s)) << "a received text still waits after 5 s";
        std::vector<std::string> texts;
        for (const auto& s : desk.set()) texts.push_back(s.text);
        return texts;
    }
};

TEST(ClipboardShare, TextGoesOnlyToAPeerThatGreeted) {
    OneEnd end;
    end.share.begin();
    EXPECT_EQ(end.taken_sent(), std::vector<Json>{greeting});
    end.desk.copy("before the greeting");
    EXPECT_TRUE(end.taken_sent().empty());
    end.share.take(greeting);
    end.desk.copy("after the greeting");
    EXPECT_EQ(end.taken_sent(), std::vector<Json>{text_message("after the greeting")});
    EXPECT_EQ(end.desk.opened(), 1);
}

TEST(ClipboardShare, OnlyUtf8WithinTheCapIsSent) {
    const std::string cap(sealed::max_clipboard_bytes, 'c');
    const struct {
        const char* name;
        std::string text;
        bool sent;
    } cases[] = {
        {"Thai", "คัดลอก", true},          {"empty", "", true},
        {"the cap", cap, true},           {"over the cap", cap + "x", false},
        {"not UTF-8", "\xC3\x28", false},
    };
    OneEnd end;
    end.in_session_with_greeting_peer();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        end.desk.copy(c.text);
        EXPECT_EQ(end.taken_sent().size(), c.sent ? 1u : 0u);
    }
}

TEST(ClipboardShare, ReceivedTextIsAppliedOffTheCallersThread) {
    const struct {
        const char* name;
        Json message;
        bool applied;
    } cases[] = {
        {"Thai", text_message("วาง"), true},
        {"the cap", text_message(std::string(sealed::max_clipboard_bytes, 'c')), true},
        {"over the cap", text_message(std::string(sealed::max_clipboard_bytes + 1, 'c')), false},
        {"s is no text", Json{{"t", "clipboard"}, {"s", 5}}, false},
        {"s is null", Json{{"t", "clipboard"}, {"s", nullptr}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        OneEnd end;
        end.in_session_with_greeting_peer();
        end.share.take(c.message);
        const auto applied = end.applied();
        ASSERT_EQ(applied.size(), c.applied ? 1u : 0u);
        if (c.applied) {
            EXPECT_EQ(applied[0], c.message["s"].get<std::string>());
            EXPECT_NE(end.desk.set()[0].thread, std::this_thread::get_id());
        }
    }
}

// A program that copies the pasted text again (a clipboard manager does) sends nothing back.
TEST(ClipboardShare, ReceivedTextDoesNotGoBack) {
    OneEnd end;
    end.in_session_with_greeting_peer();
    end.share.take(text_message("from the peer"));
    EXPECT_EQ(end.applied(), std::vector<std::string>{"from the peer"});
    end.desk.copy("from the peer");
    EXPECT_TRUE(end.taken_sent().empty());
    end.desk.copy("typed here");
    EXPECT_EQ(end.taken_sent(), std::vector<Json>{text_message("typed here")});
    end.desk.copy("typed here");
    EXPECT_TRUE(end.taken_sent().empty());
}

TEST(ClipboardShare, OffStopsBothWaysUntilOnAgain) {
    OneEnd end;
    end.in_session_with_greeting_peer();
    end.share.set_on(false);
    EXPECT_FALSE(end.share.on());
    end.desk.copy("copied while off");
    end.share.take(text_message("received while off"));
    EXPECT_TRUE(end.taken_sent().empty());
    EXPECT_TRUE(end.applied().empty());

    end.share.set_on(true);
    end.desk.copy("copied while on");
    end.share.take(text_message("received while on"));
    EXPECT_EQ(end.taken_sent(), std::vector<Json>{text_message("copied while on")});
    EXPECT_EQ(end.applied(), std::vector<std::string>{"received while on"});
}

// The accepting end is ready before its accept goes out; the requester greets as soon as it
// hears the accept, which may be before this end's begin() has run.
TEST(ClipboardShare, AGreetingBetweenReadyAndBeginCounts) {
    OneEnd end;
    end.share.ready();
    end.share.take(greeting);
    end.share.begin();
    EXPECT_EQ(end.taken_sent(), std::vector<Json>{greeting});
    end.desk.copy("after an early greeting");
    EXPECT_EQ(end.taken_sent(), std::vector<Json>{text_message("after an early greeting")});
}

TEST(ClipboardShare, AnEndedSessionForgetsThePeer) {
    OneEnd end;
    end.in_session_with_greeting_peer();
    end.share.end();
    end.desk.copy("after the end");
    end.share.take(text_message("late"));
    end.share.take(greeting);  // a greeting out of a session counts for nothing
    EXPECT_TRUE(end.taken_sent().empty());
    EXPECT_TRUE(end.applied().empty());

    // The next session greets again and waits for the new peer's greeting.
    end.share.begin();
    EXPECT_EQ(end.taken_sent(), std::vector<Json>{greeting});
    end.desk.copy("next session, no greeting yet");
    EXPECT_TRUE(end.taken_sent().empty());
    EXPECT_EQ(end.desk.opened(), 1);  // the clipboard stays open between sessions
}

}  // namespace
}  // namespace tovrel::test
