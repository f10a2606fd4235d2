// The X11 clipboard on a private Xvfb, against another program's owner and reader: what
// it reports, what it serves, and that its own text never comes back as a change.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "core/platform/common/utf8_check.hpp"
#include "core/platform/linux/x11/clipboard_x11.hpp"
#include "x_clipboard.hpp"
#include "xvfb.hpp"

namespace tovrel::test {
namespace {

using namespace std::chrono_literals;

// The texts a clipboard reported, in order.
class Reports {
public:
    ClipboardChanged sink() {
        return [this](std::string text) {
            std::lock_guard lock(mu_);
            texts_.push_back(std::move(text));
            cv_.notify_all();
        };
    }
    // The next report; fails the test naming `what` when none comes within 5 s.
    std::string next(const std::string& what) {
        std::unique_lock lock(mu_);
        if (!cv_.wait_for(lock, 5s, [&] { return texts_.size() > taken_; }))
            throw std::runtime_error("no clipboard report within 5 s: " + what);
        return texts_[taken_++];
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> texts_;
    std::size_t taken_ = 0;
};

class X11ClipboardTest : public ::testing::Test {
protected:
    Xvfb xvfb{"640x480x24"};
    Reports reports;
    std::unique_ptr<Clipboard> clipboard = x11::open_clipboard(xvfb.display(), reports.sink());
};

const std::string cap_text(max_clipboard_text_bytes, 'c');

struct CopyCase {
    const char* name;
    std::string text;
    std::size_t piece;  // 0: one property; else INCR pieces
    bool reported;
};

void expect_reports(const std::vector<CopyCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A display of its own for each case: owners that come and go in quick succession
        // are not what is being checked here.
        Xvfb display{"640x480x24"};
        Reports seen;
        const auto watched = x11::open_clipboard(display.display(), seen.sink());
        XClipboardOwner owner(display.display(), c.text, c.piece);
        if (c.reported) {
            EXPECT_EQ(seen.next(c.name), c.text);
            continue;
        }
        // Changes are reported in order: once the skipped text was handed over, the next
        // report is the next program's copy.
        ASSERT_TRUE(owner.wait_served(5s)) << "the owner was never asked for all of its text";
        XClipboardOwner marker(display.display(), "marker");
        EXPECT_EQ(seen.next("the marker after a skipped text"), "marker");
    }
}

TEST_F(X11ClipboardTest, ReportsWhatAnotherProgramCopiesWithinTheCap) {
    expect_reports({
        {"ASCII", "hello", 0, true},
        {"Thai", "สวัสดี ครับ", 0, true},
        {"empty", "", 0, true},
        {"the cap in one property", cap_text, 0, true},
        {"over the cap", cap_text + "x", 0, false},
        {"not UTF-8", "bad \xC3\x28 byte", 0, false},
    });
}

TEST_F(X11ClipboardTest, ReportsTextsCopiedInIncrPieces) {
    expect_reports({
        {"in INCR pieces", std::string(300'000, 'p') + "ก", 65'536, true},
        {"the cap in INCR pieces", cap_text, 65'536, true},
        {"over the cap in INCR pieces", cap_text + "x", 65'536, false},
    });
}

TEST_F(X11ClipboardTest, ServesItsTextAndNeverReportsItBack) {
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"ASCII", "from the peer"},
        {"Thai", "ข้อความจากอีกฝ่าย"},
        {"the cap", cap_text},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clipboard->set_text(c.text);
        std::optional<std::string> pasted;
        for (const auto end = std::chrono::steady_clock::now() + 5s;
             pasted != c.text && std::chrono::steady_clock::now() < end;)
            pasted = paste_clipboard(xvfb.display(), 5s);
        EXPECT_EQ(pasted, c.text);
        EXPECT_EQ(paste_clipboard(xvfb.display(), 5s, "TARGETS"), "TARGETS UTF8_STRING");
        EXPECT_EQ(paste_clipboard(xvfb.display(), 5s, "STRING"), std::nullopt);  // refused, not guessed
    }
    // None of that came back: the first report is another program's copy.
    XClipboardOwner other(xvfb.display(), "typed here");
    EXPECT_EQ(reports.next("another program's copy"), "typed here");
}

TEST_F(X11ClipboardTest, TextsItCannotTakeLeaveTheClipboardAlone) {
    XClipboardOwner other(xvfb.display(), "kept");
    EXPECT_EQ(reports.next("the first copy"), "kept");
    clipboard->set_text(cap_text + "x");
    clipboard->set_text("bad \xFF byte");
    clipboard->set_text("after");  // set in order: once this is served, the two were handled
    std::optional<std::string> pasted;
    for (const auto end = std::chrono::steady_clock::now() + 5s;
         pasted != "after" && std::chrono::steady_clock::now() < end;) {
        pasted = paste_clipboard(xvfb.display(), 5s);
        EXPECT_TRUE(pasted == "kept" || pasted == "after") << pasted.value_or("(none)").substr(0, 40);
    }
    EXPECT_EQ(pasted, "after");
}

TEST_F(X11ClipboardTest, PrimaryIsLeftAlone) {
    {
        XClipboardOwner selection(xvfb.display(), "selected only", 0, "PRIMARY");
        XClipboardOwner marker(xvfb.display(), "marker");
        EXPECT_EQ(reports.next("the marker after a PRIMARY owner"), "marker");
    }
    XClipboardOwner selection(xvfb.display(), "selected", 0, "PRIMARY");
    clipboard->set_text("copied");
    std::optional<std::string> pasted;
    for (const auto end = std::chrono::steady_clock::now() + 5s;
         pasted != "copied" && std::chrono::steady_clock::now() < end;)
        pasted = paste_clipboard(xvfb.display(), 5s);
    EXPECT_EQ(pasted, "copied");
    EXPECT_TRUE(selection.owns());
}

TEST(Utf8Check, WholeSequencesOnly) {
    const struct {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"empty", "", true},
        {"ASCII with NUL", std::string("a\0b", 3), true},
        {"Thai", "ภาษาไทย", true},
        {"four bytes", "\xF0\x9F\x98\x80", true},
        {"U+10FFFF", "\xF4\x8F\xBF\xBF", true},
        {"above U+10FFFF", "\xF4\x90\x80\x80", false},
        {"stray continuation", "\x80", false},
        {"cut at the end", "\xE0\xB8", false},
        {"overlong slash", "\xC0\xAF", false},
        {"overlong three bytes", "\xE0\x80\xAF", false},
        {"surrogate", "\xED\xA0\x80", false},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", false},
        {"bad continuation", "\xE0\xB8\x41", false},
    };
    for (const auto& c : cases) EXPECT_EQ(is_utf8(c.text), c.ok) << c.name;
}

}  // namespace
}  // namespace tovrel::test
