// Which platform a program picks at start, from --platform, TOVREL_PLATFORM and DISPLAY,
// and what opening it says when it cannot be had.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "core/startup/platform_choice.hpp"
#include "scoped_env.hpp"
#include "xvfb.hpp"

namespace tovrel {
namespace {

void set_or_unset(test::ScopedEnv& env, const char* name, const std::optional<std::string>& value) {
    if (value)
        env.set(name, *value);
    else
        env.unset(name);
}

TEST(PlatformChoice, OptionBeatsEnvironmentBeatsDisplay) {
    const struct {
        const char* name;
        std::optional<std::string> option, tovrel_platform, display;
        std::string chosen;  // empty: none
    } cases[] = {
        {"DISPLAY set", std::nullopt, std::nullopt, ":5", "x11"},
        {"DISPLAY unset", std::nullopt, std::nullopt, std::nullopt, ""},
        {"DISPLAY empty", std::nullopt, std::nullopt, "", ""},
        {"TOVREL_PLATFORM without DISPLAY", std::nullopt, "x11", std::nullopt, "x11"},
        {"TOVREL_PLATFORM empty", std::nullopt, "", ":5", "x11"},
        {"TOVREL_PLATFORM empty, no DISPLAY", std::nullopt, "", std::nullopt, ""},
        {"the option without DISPLAY", "x11", std::nullopt, std::nullopt, "x11"},
        {"the option over an unknown TOVREL_PLATFORM", "x11", "mir", std::nullopt, "x11"},
        {"the option picks Wayland", "wayland", std::nullopt, ":5", "wayland"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv env;
        set_or_unset(env, "TOVREL_PLATFORM", c.tovrel_platform);
        set_or_unset(env, "DISPLAY", c.display);
        env.unset("WAYLAND_DISPLAY");
        const PlatformChoice choice = choose_platform(c.option);
        EXPECT_EQ(choice.name, c.chosen);
        if (c.chosen.empty()) {
            EXPECT_EQ(choice.why_none, "no display: DISPLAY is not set");
        }
    }
}

// Without a choice: Wayland where DISPLAY is missing or only Xwayland in a Wayland session.
TEST(PlatformChoice, WaylandByDefaultWhereTheDesktopIsWayland) {
    const struct {
        const char* name;
        std::optional<std::string> wayland_display, display, session_type;
        std::string chosen;
    } cases[] = {
        {"only WAYLAND_DISPLAY", "wayland-0", std::nullopt, std::nullopt, "wayland"},
        {"Xwayland in a Wayland session", "wayland-0", ":0", "wayland", "wayland"},
        {"both, session type unknown", "wayland-0", ":0", std::nullopt, "x11"},
        {"a Wayland program's socket in an X session", "wayland-0", ":0", "x11", "x11"},
        {"WAYLAND_DISPLAY empty", "", ":0", "wayland", "x11"},
        {"a Wayland session type alone", std::nullopt, std::nullopt, "wayland", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv env;
        env.unset("TOVREL_PLATFORM");
        set_or_unset(env, "WAYLAND_DISPLAY", c.wayland_display);
        set_or_unset(env, "DISPLAY", c.display);
        set_or_unset(env, "XDG_SESSION_TYPE", c.session_type);
        EXPECT_EQ(choose_platform(std::nullopt).name, c.chosen);
    }
}

TEST(PlatformChoice, UnknownNamesAreWrongArguments) {
    const struct {
        const char* name;
        std::optional<std::string> option, tovrel_platform;
        std::string error;
    } cases[] = {
        {"an option this build lacks", "mir", std::nullopt, "unknown platform 'mir' (this build has: x11, wayland)"},
        {"names are lower case", "X11", std::nullopt, "unknown platform 'X11' (this build has: x11, wayland)"},
        {"an empty option", "", std::nullopt, "unknown platform '' (this build has: x11, wayland)"},
        {"the environment", std::nullopt, "mir",
         "TOVREL_PLATFORM: unknown platform 'mir' (this build has: x11, wayland)"},
        {"a long name is cut", std::string(200, 'w'), std::nullopt,
         "unknown platform '" + std::string(80, 'w') + "' (this build has: x11, wayland)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::ScopedEnv env;
        set_or_unset(env, "TOVREL_PLATFORM", c.tovrel_platform);
        env.set("DISPLAY", ":5");
        try {
            choose_platform(c.option);
            ADD_FAILURE() << "no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

TEST(PlatformChoice, OpeningSaysWhyThePlatformCannotBeHad) {
    test::ScopedEnv env;
    const struct {
        const char* name;
        std::optional<std::string> display;
        std::string error;
    } cases[] = {
        {"no display", std::nullopt, "no display: DISPLAY is not set"},
        {"a display that cannot be opened", ":4999", "cannot open display :4999"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        set_or_unset(env, "DISPLAY", c.display);
        try {
            open_platform(PlatformChoice{"x11", {}});
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
    }
}

// The engine goes on without a display; each facility then fails as it did before there
// was a choice: "share err: no display: DISPLAY is not set".
TEST(PlatformChoice, NoneHandsOutFacilitiesThatFailWithTheReason) {
    test::ScopedEnv env;
    env.unset("DISPLAY");
    env.unset("TOVREL_PLATFORM");
    const auto none = open_platform(choose_platform(std::nullopt));
    ASSERT_TRUE(none);
    const auto expect_reason = [](auto open) {
        try {
            open();
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "no display: DISPLAY is not set");
        }
    };
    expect_reason([&] { none->open_capture(); });
    expect_reason([&] { none->open_input(); });
    expect_reason([&] { none->open_clipboard([](const std::string&) {}); });
}

TEST(PlatformChoice, DisplaySetOpensX11OnIt) {
    test::Xvfb xvfb("800x600x24");
    test::ScopedEnv env;
    env.unset("TOVREL_PLATFORM");
    env.set("DISPLAY", xvfb.display());
    const auto platform = open_platform(choose_platform(std::nullopt));
    EXPECT_EQ(platform->name(), "x11");
    EXPECT_EQ(platform->open_capture()->monitor(), (Monitor{0, 0, 800, 600}));
}

}  // namespace
}  // namespace tovrel
