// tovrel-test-peer: the engine's session with chat, files and the clipboard switched on,
// for the browser client's tests (the engine itself offers none of them). Events are
// printed as JSON lines like the engine's. It shares JPEG frames only, whatever the viewer
// decodes, so the page's JPEG path is tested beside the engine's video. Commands on stdin:
//   {"op": "answer", "ok": true}   {"op": "chat", "text": "..."}   {"op": "end"}
// Usage: tovrel-test-peer HOST:PORT INCOMING_FOLDER (DISPLAY names the shared screen).
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "core/base/json.hpp"
#include "core/base/stdout_lines.hpp"
#include "core/identity/credentials.hpp"
#include "core/net/service_client.hpp"
#include "core/session/session.hpp"
#include "core/startup/platform_choice.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: tovrel-test-peer HOST:PORT INCOMING_FOLDER\n", stderr);
        return 2;
    }
    using tovrel::Json;
    auto print = [](const Json& v) { tovrel::print_line(tovrel::write_json(v)); };
    tovrel::ServiceConfig service;
    service.host = argv[1];
    const tovrel::ServiceClient client(service);
    const auto creds = tovrel::ensure_registered(tovrel::ClientKind::engine, client);

    tovrel::SessionOptions options;
    options.service = std::make_shared<tovrel::ServiceClient>(service);
    options.platform = tovrel::open_platform(tovrel::choose_platform(std::nullopt));
    options.features.chat = true;
    options.features.files = true;
    options.features.clipboard = true;
    options.features.incoming_folder = argv[2];
    options.video.encode = false;
    tovrel::Session session(creds, print, options);
    std::thread net([&session] {
        try {
            session.start();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tovrel-test-peer: %s\n", e.what());
        }
    });
    for (std::string line; std::getline(std::cin, line);) {
        try {
            const Json cmd = tovrel::read_json(line);
            const std::string op = cmd.at("op");
            if (op == "answer")
                session.answer(cmd.at("ok").get<bool>());
            else if (op == "chat")
                session.send_chat(cmd.at("text").get<std::string>());
            else if (op == "end")
                session.end();
            print(Json{{"reply", op}});
        } catch (const std::exception& e) {
            print(Json{{"reply", nullptr}, {"error", e.what()}});
        }
    }
    session.shutdown();
    net.join();
    return 0;
}
