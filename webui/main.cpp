// tovrel: the desktop client. Registers the device, goes online on the relay and shows
// the main page in a small frameless window.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "core/credentials.hpp"
#include "core/net/service_client.hpp"
#include "webui/app.hpp"
#include "webui/window/window.hpp"

namespace {

// resources/ui.html beside the program itself, wherever it was started from.
std::filesystem::path main_page_file() {
    std::error_code ec;
    const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("cannot find the program's folder: " + ec.message());
    auto page = exe.parent_path() / "resources" / "ui.html";
    if (!std::filesystem::is_regular_file(page)) throw std::runtime_error("main page not found: " + page.string());
    return page;
}

tovrel::FacilityOptions facility_options([[maybe_unused]] int argc, [[maybe_unused]] char** argv) {
    tovrel::FacilityOptions options;
#ifdef TOVREL_AUTOMATION
    // Test builds only: WebKitWebDriver starts the program with --automation.
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--automation") == 0) options.automation = true;
#endif
    return options;
}

int run(int argc, char** argv) {
    using namespace tovrel;
    const auto page = main_page_file();

    ServiceConfig config;
    config.profile = desktop_profile;
#ifdef TOVREL_AUTOMATION
    // Test builds only: end-to-end tests run their own service on a free port.
    if (const char* host = std::getenv("TOVREL_TEST_SERVICE_HOST"); host && *host) config.host = host;
#endif
    auto service = std::make_shared<ServiceClient>(std::move(config));
    Creds creds = ensure_registered(ClientKind::desktop, *service);

    auto facility = make_window_facility(facility_options(argc, argv));
    // Never destroyed: the process ends when the GUI loop returns, whatever still runs.
    AppOptions options;
    options.service = service;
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
    int code;
    try {
        code = run(argc, argv);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovrel: %s\n", e.what());
        code = 1;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    // Background threads (relay loop, workers) end with the process, not before it.
    std::_Exit(code);
}
