// tovrel: the desktop client. Registers the device, goes online on the relay and shows
// the main page in a small frameless window.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "core/identity/credentials.hpp"
#include "core/net/service_client.hpp"
#include "core/platform/system_info.hpp"
#include "core/startup/client_options.hpp"
#include "core/startup/platform_choice.hpp"
#include "core/wire/version.hpp"
#include "desktop/app.hpp"
#include "desktop/window/window.hpp"

namespace {

// resources/ui.html beside the program itself, wherever it was started from.
std::filesystem::path main_page_file() {
    const auto exe = tovrel::program_path();
    auto page = exe.parent_path() / "resources" / "ui.html";
    if (!std::filesystem::is_regular_file(page)) throw std::runtime_error("main page not found: " + page.string());
    return page;
}

const char* const help_text = R"(Usage: tovrel [--service HOST[:PORT]] [--platform NAME] [--version] [--help]

The Tovrel desktop client. It registers this device with the Tovrel server (or logs in
with the stored credentials), goes online and shows the device ID and PIN in its
window; from there it asks other devices for sessions and answers their requests.
Credentials live in $APPDATA/Tovrel/credentials.json, or
~/.config/Tovrel/credentials.json when APPDATA is unset or empty. Exits with status 2
on a wrong argument, 3 when there is no display or the chosen platform cannot be
opened, 1 on any other failure to start.

Options:
)";

#ifdef TOVREL_AUTOMATION
// Test builds only: WebKitWebDriver starts the program with --automation.
constexpr bool automation_build = true;
#else
constexpr bool automation_build = false;
#endif

// Exit statuses, as --help lists them.
constexpr int failed = 1, wrong_argument = 2, no_platform = 3;

// The back end that --platform, TOVREL_PLATFORM or the display variables name, opened; nothing (the
// reason printed, and the status in `status`) when there is none or it cannot be opened.
std::shared_ptr<tovrel::Platform> platform_or_exit(const tovrel::ClientOptions& cli, int& status) {
    tovrel::PlatformChoice choice;
    try {
        choice = tovrel::choose_platform(cli.platform);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "tovrel: %s (see --help)\n", e.what());
        status = wrong_argument;
        return nullptr;
    }
    try {
        // The window needs a display as much as sharing does.
        if (choice.name.empty()) throw std::runtime_error(choice.why_none);
        return tovrel::open_platform(choice);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovrel: %s\n", e.what());
        status = no_platform;
        return nullptr;
    }
}

int run(const tovrel::ClientOptions& cli, std::shared_ptr<tovrel::Platform> platform) {
    using namespace tovrel;
    const auto page = main_page_file();

    ServiceConfig config;
    config.profile = desktop_profile;
    config.host = choose_service_host(cli.service);
    auto service = std::make_shared<ServiceClient>(std::move(config));
    Creds creds = ensure_registered(ClientKind::desktop, *service);

    FacilityOptions facility_options;
    facility_options.automation = cli.automation;
    auto facility = make_window_facility(facility_options);
    // Never destroyed: the process ends when the GUI loop returns, whatever still runs.
    AppOptions options;
    options.session.service = service;
    options.session.platform = std::move(platform);
    auto* app = new App(std::move(creds), *facility, std::move(options));
    app->start_network();

    WindowOptions main_window;
    main_window.title = "Tovrel";
    main_window.width = 440;
    main_window.height = 660;
    main_window.resizable = false;
    main_window.frameless = true;
    main_window.drag_by_body = true;
    main_window.background = "#0b1220";
    main_window.content = PageFile{page};
    main_window.bridge = app->bridge_handler();
    app->set_window(facility->create_window(main_window));

    facility->run();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    tovrel::ClientOptions options;
    try {
        auto args = tovrel::utf8_arguments(argc, argv);
        if (!args.empty()) args.erase(args.begin());
        options = tovrel::parse_client_options(args, automation_build);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "tovrel: %s (see --help)\n", e.what());
        return wrong_argument;
    }
    if (options.help) {
        std::fputs(help_text, stdout);
        std::fputs(tovrel::client_options_help().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("tovrel %s\n", tovrel::version);
        return 0;
    }
    int code = 0;
    auto platform = platform_or_exit(options, code);
    if (!platform) return code;
    try {
        code = run(options, std::move(platform));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovrel: %s\n", e.what());
        code = failed;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Background threads (relay loop, workers) end with the process, not before it.
    std::_Exit(code);
}
