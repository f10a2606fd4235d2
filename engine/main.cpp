// tovrel-engine: a headless client for scripts and servers. Events go to stdout as JSON
// lines; commands come from stdin as JSON lines.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.hpp"
#include "core/base/stdout_lines.hpp"
#include "core/platform/system_info.hpp"
#include "core/crypto/seal.hpp"
#include "core/identity/credentials.hpp"
#include "core/net/service_client.hpp"
#include "core/session/session.hpp"
#include "core/startup/client_options.hpp"
#include "core/startup/platform_choice.hpp"
#include "core/wire/version.hpp"
#include "engine/engine_commands.hpp"

namespace {

const char* const help_text = R"(Usage: tovrel-engine [--service HOST[:PORT]] [--platform NAME] [--version] [--help]

Runs a Tovrel client without a user interface. It logs in with the stored
credentials (or registers this device), goes online on the relay and then:

  prints every event as one JSON line on stdout, for example
    {"ev": "online", "device_id": "...", "pin": "123456", "packet": "free"}
    {"ev": "offline", "error": "..."}
    {"ev": "connecting", "peer": "..."}    {"ev": "incoming", "from": "...", "pake": true}
    {"ev": "viewing", "peer": "...", "code": "123456", "pake": true}
    {"ev": "controlled", "peer": "...", "code": "123456", "pake": true}
    {"ev": "reset"}                        {"ev": "note", "text": "..."}
    {"ev": "wrong-pin", "count": 3}        {"ev": "new-pin", "pin": "654321"}
  ("code" is the verification code: both users see the same six digits unless the
  relay swapped the keys; "pake" is true when the PIN was proved without the relay
  seeing it, false for the less protected kind an older peer needs, where the relay
  saw the PIN and only the code shows a swap; "wrong-pin" counts requests refused for a wrong PIN since the
  last session, 0 when the count starts again);
  lines starting "share err:" or "input err:" report sharing and input failures;

  reads one JSON command per line on stdin:
    {"op": "connect_to", "target": "<device id>", "pin": "<pin>"}
                                          add "pin_in_clear": true for an older target
    {"op": "answer", "ok": true}          accept (true) or refuse (false) a request
    {"op": "end"}                         end the session
    {"op": "new_pin"}                     draw a new PIN (also clears the relay's guard)
    {"op": "send_input", "ev": {"t": "mm", "x": 0.5, "y": 0.5}}
    {"op": "get_frame"}                   answered by {"reply": "get_frame", "frame": <base64 or null>}
    {"op": "video", "decode": true}       from the next session on, ask the sharing end for
                                          video; get_frame then hands out video frames in
                                          order, each once (first byte "V", see below), and
                                          JPEG frames (first byte 0xFF) until video starts
    {"op": "key_frame"}                   ask the sharing end for a key frame (after a frame
                                          that failed to decode); video frames are dropped
                                          until it comes
    {"op": "view", "w": 960, "h": 540}    the front end shows the picture in w x h pixels
                                          (1 to 8192 each; say it when that settles): the
                                          sharing end streams video no larger
  A video frame is 12 header bytes then one VP9 (or VP8) frame: "V", the codec (2 VP9,
  1 VP8), flags (1 = key frame), 0, the frame number (4 bytes, big-endian), the width
  and the height (2 bytes each, big-endian). Without the video command every frame is
  a JPEG, as before.
  A command that succeeds is answered by {"reply": "<op>"}; one that fails by
  {"reply": "<op>", "error": "..."}; a line that is not a command by
  {"reply": null, "error": "..."}, and changes nothing.

End of input on stdin ends the program. Credentials live in
$APPDATA/Tovrel/credentials.json, or ~/.config/Tovrel/credentials.json when APPDATA
is unset or empty. Without a display (and no --platform) it still views; sharing
then fails. Exits with status 1 when registration fails, 2 on a wrong argument, 3
when the chosen platform cannot be opened.

Options:
)";

using tovrel::Json;

void print_json(const Json& v) {
    std::string text;
    try {
        text = tovrel::write_json(v);
    } catch (const std::invalid_argument&) {
        // Only a failing operation's error text could hold what JSON cannot carry.
        text = R"({"error": "a line that cannot be written as JSON was dropped"})";
    }
    tovrel::print_line(text);
}

// Exit statuses, as --help lists them.
constexpr int registration_failed = 1, wrong_argument = 2, no_platform = 3;

struct Setup {
    tovrel::ServiceConfig service;
    std::shared_ptr<tovrel::Platform> platform;
};

// The command line and environment: the service host and the platform, opened. An exit
// status when the program ends here (help, version, a wrong argument, no platform).
std::optional<int> read_setup(int argc, char** argv, Setup& setup) {
    tovrel::PlatformChoice platform;
    try {
        auto args = tovrel::utf8_arguments(argc, argv);
        if (!args.empty()) args.erase(args.begin());
        const auto options = tovrel::parse_client_options(args);
        if (options.help) {
            std::fputs(help_text, stdout);
            std::fputs(tovrel::client_options_help().c_str(), stdout);
            return 0;
        }
        if (options.version) {
            std::printf("tovrel-engine %s\n", tovrel::version);
            return 0;
        }
        setup.service.host = tovrel::choose_service_host(options.service);
        platform = tovrel::choose_platform(options.platform);
    } catch (const std::invalid_argument& e) {
        std::fprintf(stderr, "tovrel-engine: %s (see --help)\n", e.what());
        return wrong_argument;
    }
    try {
        setup.platform = tovrel::open_platform(platform);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovrel-engine: %s\n", e.what());
        return no_platform;
    }
    return std::nullopt;
}

// Logs in, or registers this device; nothing (the reason printed) when neither works.
std::optional<tovrel::Creds> log_in(const tovrel::ServiceConfig& service) {
    try {
        const tovrel::ServiceClient client(service);
        return tovrel::ensure_registered(tovrel::ClientKind::engine, client);
    } catch (const tovrel::ServiceUnreachable& e) {
        std::fprintf(stderr, "tovrel-engine: %s\n", e.what());  // the saved identity is kept
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovrel-engine: registration failed: %s\n", e.what());
    }
    return std::nullopt;
}

// One JSON command per line until the end of stdin, each answered on stdout.
void serve_commands(tovrel::Session& session) {
    const tovrel::EngineOps ops{
        .connect_to = [&session](const std::string& target, const std::string& pin,
                                 bool pin_in_clear) { session.connect_to(target, pin, pin_in_clear); },
        .answer = [&session](bool ok) { session.answer(ok); },
        .end = [&session] { session.end(); },
        .new_pin = [&session] { session.new_pin(); },
        .send_input = [&session](const Json& ev) { session.send_input(ev); },
        .get_frame = [&session] { return session.get_frame(); },
        .video = [&session](bool on) { session.set_video_decoding(on); },
        .key_frame = [&session] { session.request_key_frame(); },
        .view = [&session](int w, int h) { session.show_area(w, h); },
    };
    std::string line;
    for (tovrel::LineRead got; (got = tovrel::read_bounded_line(std::cin, line)) != tovrel::LineRead::end;) {
        if (got == tovrel::LineRead::too_long) {
            print_json(Json{{"reply", nullptr}, {"error", "line longer than 1 MiB"}});
            continue;
        }
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        print_json(tovrel::handle_command(ops, line));
    }
}

}  // namespace

int main(int argc, char** argv) {
    tovrel::binary_stdio();  // JSON lines end in "\n" alone everywhere
    Setup setup;
    if (const auto status = read_setup(argc, argv, setup)) return *status;
    const auto creds = log_in(setup.service);
    if (!creds) return registration_failed;

    // The relay tickets come from the same service the device registered at.
    tovrel::SessionOptions session_options;
    session_options.service = std::make_shared<tovrel::ServiceClient>(setup.service);
    session_options.platform = setup.platform;
    tovrel::Session session(
        *creds, [](const Json& ev) { print_json(ev); }, session_options);
    std::promise<void> loop_done;
    auto loop_ended = loop_done.get_future();
    std::thread net([&session, &loop_done] {
        try {
            session.start();
        } catch (const std::exception& e) {
            std::fprintf(stderr, "tovrel-engine: relay loop stopped: %s\n", e.what());
        }
        loop_done.set_value();
    });

    serve_commands(session);

    session.shutdown();
    // The loop may be inside a blocking ticket call; do not hang the exit on it.
    if (loop_ended.wait_for(std::chrono::seconds(3)) != std::future_status::ready) {
        std::fflush(stdout);
        std::_Exit(0);
    }
    net.join();
    return 0;
}
