// Soak: one desktop-client session for N minutes (default 30) through a local
// tovrel-server, with a changing screen at the sharing end, input from the viewer all the
// time, chat every few seconds both ways and a file every minute. Prints RSS, descriptors
// and threads of both clients and the server at the start and the end, frames delivered
// per second and their age, what got through, and every error line the programs wrote.
//   bench_soak [MINUTES] [--chat-every SECONDS] [--file-every SECONDS]
// Each client is this program again (--client), an App with counting stand-ins for its
// pages, the real screen and input of its own private X server.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>

#include "fault_env.hpp"
#include "screen_marker.hpp"
#include "soak_client.hpp"
#include "xvfb.hpp"

namespace tovrel::bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using test::Program;

struct Figures {
    long rss_kib = 0;
    std::size_t fds = 0, threads = 0;
};

Figures figures_of(pid_t pid) {
    const auto c = test::counts_of(pid);
    return {test::rss_kib(pid), c.fds, c.threads};
}

std::string self_path() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

Json command(Program& p, const Json& cmd) {
    p.send(write_json(cmd));
    const std::string op = cmd["op"];
    return test::json_line(p.wait_line(test::reply(op), 30s, "the reply to " + op));
}

Json status(Program& p) { return command(p, Json{{"op", "status"}}); }

// Polls `p`'s status until `pred` holds; throws naming `what` after `limit`.
Json wait_status(Program& p, const std::function<bool(const Json&)>& pred, std::chrono::seconds limit,
                 const std::string& what) {
    const auto end = Clock::now() + limit;
    for (;;) {
        Json s = status(p);  // not const: returned by moving
        if (pred(s)) return s;
        if (Clock::now() > end) throw std::runtime_error("waited " + std::to_string(limit.count()) + " s for " + what);
        std::this_thread::sleep_for(200ms);
    }
}

std::vector<std::string> error_lines(const std::filesystem::path& log) {
    std::vector<std::string> out;
    std::ifstream in(log);
    const std::regex bad(R"(err|fail|abort|sanitizer|terminate)", std::regex::icase);
    for (std::string l; std::getline(in, l);)
        if (std::regex_search(l, bad)) out.push_back(log.filename().string() + ": " + l);
    return out;
}

bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::ifstream x(a, std::ios::binary), y(b, std::ios::binary);
    std::stringstream sx, sy;
    sx << x.rdbuf();
    sy << y.rdbuf();
    return sx.str() == sy.str();
}

int run_soak(double minutes, int chat_every_s, int file_every_s) {
    test::TempDir dir;
    test::TestCa ca(dir.path() / "ca");
    const test::ServerCert cert = ca.issue();
    test::ServerProcess server(dir.path(), cert, test::any_free_port());
    server.start();
    const std::string service = "127.0.0.1:" + std::to_string(server.port());

    test::Xvfb viewer_screen("1280x720x24"), sharer_screen("1280x720x24");
    test::ScreenMarker marker(sharer_screen.display(), Clock::time_point{}, 160);
    auto client = [&](const std::string& name, const test::Xvfb& screen) {
        std::filesystem::create_directories(dir.path() / name);
        return std::make_unique<Program>(std::vector<std::string>{self_path(), "--client", service,
                                                                  (dir.path() / name / "saves").string()},
                                         std::map<std::string, std::string>{{"APPDATA", (dir.path() / name).string()},
                                                                            {"SSL_CERT_FILE", ca.ca_file().string()},
                                                                            {"SSL_CERT_DIR", ""},
                                                                            {"DISPLAY", screen.display()}},
                                         dir.path() / (name + ".log"));
    };
    auto viewer = client("viewer", viewer_screen);
    auto sharer = client("sharer", sharer_screen);
    auto online = [](const Json& s) { return s.value("online", false); };
    wait_status(*viewer, online, 60s, "the viewer to go online");
    const Json sharer_status = wait_status(*sharer, online, 60s, "the sharer to go online");

    command(*viewer, Json{{"op", "connect_to"}, {"target", sharer_status["device_id"]}, {"pin", sharer_status["pin"]}});
    wait_status(
        *sharer, [](const Json& s) { return s.value("incoming", 0) > 0; }, 20s, "the request at the sharer");
    command(*sharer, Json{{"op", "answer"}});
    wait_status(
        *viewer, [](const Json& s) { return s.value("frames", 0) > 0; }, 20s, "the first frame at the viewer");
    std::this_thread::sleep_for(10s);  // past start-up allocations

    const Figures start_viewer = figures_of(viewer->pid()), start_sharer = figures_of(sharer->pid()),
                  start_server = figures_of(server.pid());
    const long start_frames = status(*viewer).value("frames", 0L);
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(minutes * 60));

    std::mt19937 random(11);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    long chats_sent_viewer = 0, chats_sent_sharer = 0, files_sent = 0, files_ok = 0;
    auto next_chat = start + std::chrono::seconds(chat_every_s);
    auto next_file = start + std::chrono::seconds(file_every_s);
    auto next_report = start + 60s;
    const auto saves = dir.path() / "sharer" / "saves";
    while (Clock::now() < end) {
        command(*viewer, Json{{"op", "input"}, {"ev", Json{{"t", "mm"}, {"x", unit(random)}, {"y", unit(random)}}}});
        if (Clock::now() >= next_chat) {
            const bool from_viewer = (chats_sent_viewer + chats_sent_sharer) % 2 == 0;
            command(from_viewer ? *viewer : *sharer,
                    Json{{"op", "chat"},
                         {"text", "สวัสดี soak " + std::to_string(chats_sent_viewer + chats_sent_sharer)}});
            ++(from_viewer ? chats_sent_viewer : chats_sent_sharer);
            next_chat += std::chrono::seconds(chat_every_s);
        }
        if (Clock::now() >= next_file) {
            const auto path = dir.path() / ("file-" + std::to_string(files_sent) + ".bin");
            {
                std::ofstream out(path, std::ios::binary);
                std::string bytes(1 << 20, '\0');
                for (auto& b : bytes) b = static_cast<char>(random());
                out << bytes;
            }
            const Json r = command(*viewer, Json{{"op", "send_file"}, {"path", path.string()}});
            ++files_sent;
            // The save lands under "<n>-<name>" once every chunk has arrived.
            const auto saved = saves / (std::to_string(files_sent) + "-" + path.filename().string());
            const auto deadline = Clock::now() + 60s;
            while (r.value("result", "") == "started" && Clock::now() < deadline &&
                   !(std::filesystem::exists(saved) && std::filesystem::file_size(saved) == (1u << 20)))
                std::this_thread::sleep_for(100ms);
            if (std::filesystem::exists(saved) && same_file(saved, path))
                ++files_ok;
            else
                std::printf("file %ld did not arrive intact within 60 s (send_file: %s)\n", files_sent,
                            write_json(r).c_str());
            std::filesystem::remove(saved);
            std::filesystem::remove(path);
            next_file += std::chrono::seconds(file_every_s);
        }
        if (Clock::now() >= next_report) {
            const Json v = status(*viewer);
            std::printf("%5.1f min: %ld frames, viewer RSS %ld KiB, sharer RSS %ld KiB, server RSS %ld KiB\n",
                        std::chrono::duration<double>(Clock::now() - start).count() / 60, v.value("frames", 0L),
                        test::rss_kib(viewer->pid()), test::rss_kib(sharer->pid()), test::rss_kib(server.pid()));
            std::fflush(stdout);
            next_report += 60s;
        }
        std::this_thread::sleep_for(100ms);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const Figures end_viewer = figures_of(viewer->pid()), end_sharer = figures_of(sharer->pid()),
                  end_server = figures_of(server.pid());
    const Json v = status(*viewer), s = status(*sharer);
    command(*viewer, Json{{"op", "end"}});

    std::printf("\nsoak: %.1f minutes of one session (chat every %d s, a 1 MiB file every %d s, input every 100 ms)\n",
                seconds / 60, chat_every_s, file_every_s);
    std::printf("%-8s %12s %12s %8s %8s %8s %8s\n", "", "RSS start", "RSS end", "fds", "fds", "threads", "threads");
    for (const auto& [name, a, b] :
         {std::tuple{"viewer", start_viewer, end_viewer}, std::tuple{"sharer", start_sharer, end_sharer},
          std::tuple{"server", start_server, end_server}})
        std::printf("%-8s %8ld KiB %8ld KiB %8zu %8zu %8zu %8zu\n", name, a.rss_kib, b.rss_kib, a.fds, b.fds, a.threads,
                    b.threads);
    const long frames = v.value("frames", 0L) - start_frames;
    std::printf("frames shown at the viewer: %.1f per second; age mean %ld ms, oldest %ld ms; %ld unreadable\n",
                static_cast<double>(frames) / seconds, v.value("mean_age_ms", 0L), v.value("oldest_ms", 0L),
                v.value("unreadable", 0L));
    std::printf(
        "chat: %ld sent by the viewer, %ld shown at the sharer; %ld sent by the sharer, %ld shown at the viewer\n",
        chats_sent_viewer, s.value("chats", 0L), chats_sent_sharer, v.value("chats", 0L));
    std::printf("files: %ld sent, %ld arrived intact\n", files_sent, files_ok);
    std::vector<std::string> errors;
    for (const char* log : {"viewer.log", "sharer.log", "server.log"})
        for (auto& l : error_lines(dir.path() / log)) errors.push_back(std::move(l));
    std::printf("error lines: %zu\n", errors.size());
    for (std::size_t i = 0; i < errors.size() && i < 40; ++i) std::printf("  %s\n", errors[i].c_str());
    return 0;
}

}  // namespace
}  // namespace tovrel::bench

int main(int argc, char** argv) {
    try {
        if (argc >= 4 && std::string(argv[1]) == "--client") return tovrel::bench::run_soak_client(argv[2], argv[3]);
        double minutes = 30;
        int chat_every = 5, file_every = 60;
        for (int i = 1; i < argc; ++i) {
            const std::string a = argv[i];
            if (a == "--chat-every" && i + 1 < argc)
                chat_every = std::stoi(argv[++i]);
            else if (a == "--file-every" && i + 1 < argc)
                file_every = std::stoi(argv[++i]);
            else if (a == "--help" || a == "-h") {
                std::puts("bench_soak [MINUTES] [--chat-every SECONDS] [--file-every SECONDS]");
                return 0;
            } else
                minutes = std::stod(a);
        }
        return tovrel::bench::run_soak(minutes, chat_every, file_every);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_soak: %s\n", e.what());
        return 1;
    }
}
