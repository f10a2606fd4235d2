// A stand-in for the desktop client that WebDriver starts: one main window with a bridge.
#include <cstring>

#include "desktop/window/window.hpp"

int main(int argc, char** argv) {
    bool automation = false;
    for (int i = 1; i < argc; ++i) automation = automation || std::strcmp(argv[i], "--automation") == 0;
    auto facility = tovrel::make_window_facility({.automation = automation});
    tovrel::WindowOptions options;
    options.title = "Tovrel";
    options.width = 440;
    options.height = 660;
    options.resizable = false;
    options.frameless = true;
    options.drag_by_body = true;
    options.background = "#0b1220";
    options.content = tovrel::PageHtml{R"html(<!doctype html><meta charset="utf-8">
<p id="myId">สวัสดี</p>
<button id="b" onclick="window.tovrel.ping(1).then((r) => { document.getElementById('myId').textContent = r; })">ping</button>)html"};
    options.bridge = [](const std::string& op, const nlohmann::ordered_json& args) -> nlohmann::ordered_json {
        return op + ":" + args.dump();
    };
    auto window = facility->create_window(options);
    facility->run();
}
