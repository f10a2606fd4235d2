// Key names and event handling of the injector, against a recording backend: no display.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "core/share/input_injector.hpp"

using tovrel::InputInjector;
using tovrel::InputKey;
using tovrel::MouseButton;
using tovrel::NamedKey;
using Json = nlohmann::ordered_json;

namespace {

struct KeyCase {
    std::string name;
    std::optional<InputKey> expected;
};

TEST(KeyNames, MapCharactersTableRowsAndNamedKeys) {
    const std::vector<KeyCase> cases = {
        {"", std::nullopt},
        {"a", U'a'},
        {"A", U'a'},
        {" ", U' '},
        {"1", U'1'},
        {"Ä", U'ä'},
        {"Σ", U'σ'},
        {"ก", U'ก'},
        {"😀", U'\U0001F600'},
        // the table
        {"Control", NamedKey::ctrl},
        {"Alt", NamedKey::alt},
        {"Win", NamedKey::cmd},
        {"SUPER", NamedKey::cmd},
        {"Enter", NamedKey::enter},
        {"Return", NamedKey::enter},
        {"Backspace", NamedKey::backspace},
        {"Tab", NamedKey::tab},
        {"Escape", NamedKey::esc},
        {"shift_r", NamedKey::shift},
        {"Control_R", NamedKey::ctrl},
        {"alt_r", NamedKey::alt},
        {"Delete", NamedKey::delete_},
        {"Home", NamedKey::home},
        {"End", NamedKey::end},
        {"Prior", NamedKey::page_up},
        {"Next", NamedKey::page_down},
        {"Up", NamedKey::up},
        {"caps_lock", NamedKey::caps_lock},
        {"Meta_L", NamedKey::cmd},
        // named keys of the facility, and the browser's spellings of them
        {"Shift", NamedKey::shift},
        {"ctrl_r", NamedKey::ctrl_r},
        {"esc", NamedKey::esc},
        {"F5", NamedKey::f5},
        {"F24", NamedKey::f24},
        {"Insert", NamedKey::insert},
        {"ArrowUp", NamedKey::up},
        {"ArrowDown", NamedKey::down},
        {"ArrowLeft", NamedKey::left},
        {"ArrowRight", NamedKey::right},
        {"PageUp", NamedKey::page_up},
        {"PageDown", NamedKey::page_down},
        {"CapsLock", NamedKey::caps_lock},
        {"Meta", NamedKey::cmd},
        {"ContextMenu", NamedKey::menu},
        {"PrintScreen", NamedKey::print_screen},
        {"ScrollLock", NamedKey::scroll_lock},
        {"NumLock", NamedKey::num_lock},
        {"Pause", NamedKey::pause},
        {"AltGraph", NamedKey::alt_gr},
        {"alt_gr", NamedKey::alt_gr},
        {"cmd_r", NamedKey::cmd_r},
        // unknown names press nothing
        {"F25", std::nullopt},
        {"Dead", std::nullopt},
        {"Unidentified", std::nullopt},
        {"ab", std::nullopt},
        {"กข", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(InputInjector::key_for(c.name), c.expected) << "name: " << c.name;
}

TEST(KeyNames, RejectTextThatIsNotUtf8) {
    EXPECT_THROW(InputInjector::key_for("\xff"), std::invalid_argument);
    EXPECT_THROW(InputInjector::key_for("\xe0\xb8"), std::invalid_argument);
    EXPECT_THROW(InputInjector::key_for("\xc0\xa0"), std::invalid_argument);  // overlong space
}

// Records every call; a call whose description is in `fail` throws instead.
class RecordingBackend : public tovrel::InputBackend {
public:
    std::vector<std::string>& log;
    tovrel::Monitor screen;
    std::string fail;

    RecordingBackend(std::vector<std::string>& log, tovrel::Monitor screen) : log(log), screen(screen) {}

    tovrel::Monitor monitor() override {
        log.emplace_back("monitor");
        return screen;
    }
    void move_pointer(int x, int y) override { record("move " + std::to_string(x) + " " + std::to_string(y)); }
    void button(MouseButton b, bool down) override {
        const char* names[] = {"left", "middle", "right"};
        record(std::string(down ? "down " : "up ") + names[static_cast<int>(b)]);
    }
    void scroll(int steps) override { record("scroll " + std::to_string(steps)); }
    void key(const InputKey& k, bool down) override {
        std::string name = std::holds_alternative<NamedKey>(k) ? std::string(tovrel::key_name(std::get<NamedKey>(k)))
                                                               : "U+" + std::to_string(std::get<char32_t>(k));
        record(std::string(down ? "press " : "release ") + name);
    }
    void type(std::u32string_view text) override { record("type " + std::to_string(text.size())); }
    void restore_keyboard() override { record("restore"); }

private:
    void record(const std::string& call) {
        if (call == fail) throw std::runtime_error("backend refused " + call);
        log.push_back(call);
    }
};

class Injector : public ::testing::Test {
protected:
    std::vector<std::string> log;
    RecordingBackend* backend = nullptr;
    std::unique_ptr<InputInjector> injector;

    void SetUp() override {
        auto owned = std::make_unique<RecordingBackend>(log, tovrel::Monitor{-1280, 100, 1280, 1024});
        backend = owned.get();
        injector = std::make_unique<InputInjector>(std::move(owned));
    }

    // The lines the events wrote to stdout.
    std::string apply(const std::vector<Json>& events) {
        ::testing::internal::CaptureStdout();
        for (const auto& ev : events) injector->apply(ev);
        return ::testing::internal::GetCapturedStdout();
    }
};

TEST_F(Injector, MovesToTruncatedPixelsOfAFreshMonitorLookup) {
    EXPECT_EQ(apply({{{"t", "mm"}, {"x", 0}, {"y", 0}},
                     {{"t", "mm"}, {"x", 1}, {"y", 1}},
                     {{"t", "mm"}, {"x", 0.9999}, {"y", 0.5}}}),
              "");
    // -1280 + 0.9999 × 1280 = -0.128, truncated towards zero.
    EXPECT_EQ(log, (std::vector<std::string>{"monitor", "move -1280 100", "monitor", "move 0 1124", "monitor",
                                             "move 0 612"}));
}

TEST_F(Injector, AppliesEveryKindWithItsDefaults) {
    EXPECT_EQ(apply({{{"t", "md"}},
                     {{"t", "mu"}, {"b", "right"}},
                     {{"t", "mw"}},
                     {{"t", "mw"}, {"dy", -3}},
                     {{"t", "kd"}, {"k", "A"}},
                     {{"t", "ku"}, {"k", "Enter"}},
                     {{"t", "kd"}, {"k", ""}},
                     {{"t", "kd"}, {"k", "Unidentified"}},
                     {{"t", "kd"}, {"k", nullptr}},
                     {{"t", "ty"}, {"s", "กขค"}},
                     {{"t", "ty"}},
                     {{"t", "zz"}},
                     {{"x", 1}}}),
              "");
    EXPECT_EQ(log, (std::vector<std::string>{"down left", "up right", "scroll 0", "scroll -3", "press U+97",
                                             "release enter", "type 3"}));
}

TEST_F(Injector, ReportsEachFailingEventOnOneLineAndGoesOn) {
    backend->fail = "down middle";
    const std::vector<Json> events = {
        {{"t", "mm"}, {"y", 0.5}},
        {{"t", "mm"}, {"x", "left"}, {"y", 0.5}},
        {{"t", "mm"}, {"x", 1e300}, {"y", 0}},
        {{"t", "md"}, {"b", "back"}},
        {{"t", "md"}, {"b", nullptr}},
        {{"t", "md"}, {"b", "middle"}},
        {{"t", "mw"}, {"dy", 1.5}},
        {{"t", "kd"}},
        {{"t", "kd"}, {"k", 5}},
        {{"t", "ty"}, {"s", 5}},
        {{"t", "mw"}, {"dy", 101}},                   // a peer cannot make us scroll for minutes
        {{"t", "ty"}, {"s", std::string(257, 'a')}},  // nor type for minutes
        Json::array({1, 2}),
    };
    std::string out = apply(events);
    std::vector<std::string> lines;
    for (size_t start = 0, end; (end = out.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(out.substr(start, end - start));
    ASSERT_EQ(lines.size(), events.size()) << out;
    for (const auto& line : lines) EXPECT_EQ(line.rfind("input err: ", 0), 0u) << line;
    EXPECT_NE(lines[3].find("\"back\""), std::string::npos) << lines[3];
    EXPECT_NE(lines[5].find("backend refused down middle"), std::string::npos) << lines[5];
    // Nothing was pressed by the failing events; the next good event still works.
    EXPECT_EQ(apply({{{"t", "md"}, {"b", "left"}}}), "");
    EXPECT_EQ(std::count(log.begin(), log.end(), "down left"), 1);
}

TEST_F(Injector, ReleaseAllLetsGoOfEverythingStillHeldThenRestores) {
    apply({{{"t", "kd"}, {"k", "Control"}},
           {{"t", "kd"}, {"k", "Shift"}},
           {{"t", "kd"}, {"k", "ก"}},
           {{"t", "kd"}, {"k", "ก"}},  // a key repeat holds it once
           {{"t", "ku"}, {"k", "Shift"}},
           {{"t", "md"}, {"b", "left"}},
           {{"t", "md"}, {"b", "right"}},
           {{"t", "mu"}, {"b", "right"}}});
    log.clear();
    injector->release_all();
    EXPECT_EQ(log, (std::vector<std::string>{"up left", "release U+3585", "release ctrl", "restore"}));
    log.clear();
    injector->release_all();
    EXPECT_EQ(log, std::vector<std::string>{"restore"});
}

TEST_F(Injector, ReleaseAllGoesOnPastAFailureAndReportsIt) {
    apply({{{"t", "kd"}, {"k", "Alt"}}, {{"t", "md"}, {"b", "left"}}});
    backend->fail = "up left";
    log.clear();
    ::testing::internal::CaptureStdout();
    injector->release_all();
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "input err: backend refused up left\n");
    EXPECT_EQ(log, (std::vector<std::string>{"release alt", "restore"}));
}

TEST_F(Injector, DestructorReleasesWhatIsHeld) {
    apply({{{"t", "kd"}, {"k", "Shift"}}});
    log.clear();
    injector.reset();
    EXPECT_EQ(log, (std::vector<std::string>{"release shift", "restore"}));
}

}  // namespace
