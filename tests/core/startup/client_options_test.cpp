// The clients' command line and the choice of the device service host.
#include <gtest/gtest.h>

#include "core/net/service_client.hpp"
#include "core/startup/client_options.hpp"
#include "scoped_env.hpp"

namespace tovrel {
namespace {

TEST(ClientOptions, ParsesWhatBothProgramsAccept) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> service;
        bool help, version, automation;
        std::optional<std::string> platform = std::nullopt;
    };
    const Case cases[] = {
        {{}, std::nullopt, false, false, false},
        {{"--service", "tovrel.example.org"}, "tovrel.example.org", false, false, false},
        {{"--service=[::1]:8443"}, "[::1]:8443", false, false, false},
        {{"--service", "a.example", "--service", "b.example:444"}, "b.example:444", false, false, false},
        {{"--help"}, std::nullopt, true, false, false},
        {{"-h"}, std::nullopt, true, false, false},
        {{"--version", "--service", "127.0.0.1:1"}, "127.0.0.1:1", false, true, false},
        // The name is checked when the platform is chosen (platform_choice_test.cpp).
        {{"--platform", "x11"}, std::nullopt, false, false, false, "x11"},
        {{"--platform=wayland", "--service", "h"}, "h", false, false, false, "wayland"},
        {{"--platform", "a", "--platform=b"}, std::nullopt, false, false, false, "b"},
    };
    for (const auto& c : cases) {
        const auto o = parse_client_options(c.args);
        EXPECT_EQ(o.service, c.service) << testing::PrintToString(c.args);
        EXPECT_EQ(o.platform, c.platform) << testing::PrintToString(c.args);
        EXPECT_EQ(o.help, c.help) << testing::PrintToString(c.args);
        EXPECT_EQ(o.version, c.version) << testing::PrintToString(c.args);
        EXPECT_EQ(o.automation, c.automation);
    }
    EXPECT_TRUE(parse_client_options({"--automation"}, true).automation);
}

TEST(ClientOptions, RefusesWrongArgumentsAndHosts) {
    const std::vector<std::vector<std::string>> wrong = {
        {"--automation"},  // only in builds that allow it
        {"--service"},
        {"--servic", "x"},
        {"--platform"},
        {"extra"},
        {"--service", ""},
        {"--service", "host:"},
        {"--service", ":8443"},
        {"--service", "host:0"},
        {"--service", "host:65536"},
        {"--service", "host:84a"},
        {"--service", "[::1"},
        {"--service", "::1"},
        {"--service", "https://host"},
        {"--service", "user@host"},
        {"--service", "host name"},
        {"--service", "host/api"},
        {"--service", std::string(400, 'a')},
    };
    for (const auto& args : wrong)
        EXPECT_THROW(parse_client_options(args), std::invalid_argument) << testing::PrintToString(args);
}

TEST(ClientOptions, OptionBeatsEnvironmentBeatsBuiltInHost) {
    test::ScopedEnv env;
    env.unset("TOVREL_SERVICE_HOST");
    EXPECT_EQ(choose_service_host(std::nullopt), default_service_host());
    env.set("TOVREL_SERVICE_HOST", "");
    EXPECT_EQ(choose_service_host(std::nullopt), default_service_host());
    env.set("TOVREL_SERVICE_HOST", "env.example:8443");
    EXPECT_EQ(choose_service_host(std::nullopt), "env.example:8443");
    EXPECT_EQ(choose_service_host(std::string("option.example")), "option.example");
    env.set("TOVREL_SERVICE_HOST", "not a host");
    EXPECT_THROW(choose_service_host(std::nullopt), std::invalid_argument);
    EXPECT_EQ(choose_service_host(std::string("option.example")), "option.example");
}

TEST(ClientOptions, HelpNamesEveryOption) {
    const std::string help = client_options_help();
    for (const char* option : {"--service HOST[:PORT]", "--platform NAME", "--version", "--help"})
        EXPECT_NE(help.find(option), std::string::npos) << option;
    EXPECT_NE(help.find("to share and control: x11, wayland (default:\n"), std::string::npos) << help;
    EXPECT_NE(help.find("TOVREL_PLATFORM when set, else wayland when WAYLAND_DISPLAY"), std::string::npos) << help;
    EXPECT_NE(help.find("else x11 when DISPLAY is set)"), std::string::npos) << help;
}

}  // namespace
}  // namespace tovrel
