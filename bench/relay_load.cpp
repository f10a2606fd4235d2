// Load generator for tovrel-server. Starts the server as a child process (so
// its memory can be read on its own), registers devices through the service,
// admits them on the relay and then either
//   forward: pairs them and pushes binary frames both ways, or
//   idle:    holds many admitted connections open.
// --compare PREFIX runs both against tovrel-server and then against another relay started
// through PREFIX (same load, fresh processes; --rounds N of each in turns) and prints the
// figures side by side.
// --mode cluster runs, in one go, the single process and then two nodes on a private
// redis-server: forwarding on one node and across the two, and devices held per node.
// --baseline-server PATH runs the same forward and idle loads against this build's
// tovrel-server and against PATH (an older build) in turns, fresh processes each time, and
// prints both side by side: the machine's drift then falls on both alike.
#include "redis_instance.hpp"
#include "relay_test_client.hpp"
#include "server_process.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iostream>
#include <mutex>
#include <regex>
#include <sstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace t = tovrel::test;

namespace {

// What the command line can set. The defaults are repeated by hand in the text of usage(), so a
// change here needs one there too.
struct Options {
    std::string mode = "forward";
    int pairs = 4;
    std::size_t size = 100 * 1000;
    double seconds = 5;
    // Frames kept under way in each direction of a pair. The load is a closed loop, so a larger
    // window raises throughput until something saturates, and after that mostly latency.
    int window = 4;
    int connections = 1000;
    double hold = 5;
    int server_threads = 0;
    int client_threads = 1;
    std::string server_prefix;
    std::string compare_prefix;   // --compare: the other relay's prefix
    bool pair_alongside = false;  // idle: one pair forwards while the devices are held
    std::string baseline_server;  // --baseline-server: an older tovrel-server to compare with
    std::string server_args;      // more options for this build's server
    std::string baseline_args;    // more options for the baseline's
    int rounds = 3;               // baseline (and compare, when given): runs of each, alternating
    // Tells an explicit --rounds from the default: compare() runs one round unless it was given,
    // while baseline_figures() uses the 3 above.
    bool rounds_given = false;
};

void usage() {
    std::puts(
        "bench_relay_load [--mode forward|idle|cluster] [options]\n"
        "  cluster: forward and idle against one process, then two nodes on a private redis-server\n"
        "           (pairs on one node, pairs across the nodes, devices held per node)\n"
        "  forward: --pairs N (4) --size BYTES (100000) --seconds S (5) --window FRAMES (4, per direction)\n"
        "  idle:    --connections N (1000) --hold S (5) --pair-alongside (one pair forwards --seconds S\n"
        "           while the devices are held: its latency)\n"
        "  --server-threads N (server default)  --client-threads N (1)\n"
        "  --server-prefix \"CMD ARGS\"  run the server under a tool, e.g. \"valgrind --tool=callgrind\"\n"
        "  --baseline-server PATH  forward and idle runs against this build's tovrel-server and against\n"
        "                         PATH (another build of it) in turns, --rounds N (3) of each, side by side;\n"
        "                         --server-args \"ARGS\" and --baseline-args \"ARGS\" add options to either\n"
        "  --compare \"CMD ARGS\"   forward and idle runs against tovrel-server, then the same against the\n"
        "                          relay this prefix starts in its place (--rounds N of each in turns, 1\n"
        "                          unless given); both columns, medians and their ratio");
}

// Later options overwrite earlier ones. A missing value, an unknown option or a number that does
// not parse throws, and main turns that into a message and exit status 1.
Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        // Moves i past the value it returns, so the loop does not take that value for the next
        // option. It must be called exactly once for each option that has a value.
        auto next = [&]() -> std::string {
            if (i + 1 >= argc) throw std::invalid_argument("missing value for " + a);
            return argv[++i];
        };
        if (a == "--mode")
            o.mode = next();
        else if (a == "--pairs")
            o.pairs = std::stoi(next());
        else if (a == "--size")
            o.size = std::stoul(next());
        else if (a == "--seconds")
            o.seconds = std::stod(next());
        else if (a == "--window")
            o.window = std::stoi(next());
        else if (a == "--connections")
            o.connections = std::stoi(next());
        else if (a == "--hold")
            o.hold = std::stod(next());
        else if (a == "--server-threads")
            o.server_threads = std::stoi(next());
        else if (a == "--client-threads")
            o.client_threads = std::stoi(next());
        else if (a == "--server-prefix")
            o.server_prefix = next();
        else if (a == "--compare")
            o.compare_prefix = next();
        else if (a == "--pair-alongside")
            o.pair_alongside = true;
        else if (a == "--baseline-server")
            o.baseline_server = next();
        else if (a == "--server-args")
            o.server_args = next();
        else if (a == "--baseline-args")
            o.baseline_args = next();
        else if (a == "--rounds")
            o.rounds = std::max(1, std::stoi(next())), o.rounds_given = true;
        else if (a == "--help") {
            usage();
            std::exit(0);
        } else
            throw std::invalid_argument("unknown option " + a);
    }
    // Each frame carries an 8-byte send time at its start, and receivers skip anything shorter
    // than 8 bytes. A tiny --size would therefore stop the exchange; 16 leaves room to spare.
    if (o.size < 16) o.size = 16;
    return o;
}

// Up to the hard limit, which the server (a child) inherits. Raising the hard limit itself
// takes CAP_SYS_RESOURCE (or LimitNOFILE= in a service unit).
rlim_t raise_open_file_limit() {
    rlimit limit{};
    // Returning 0 when the limit cannot be read makes main's check for idle mode print its warning
    // instead of trusting an unknown limit.
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur;
}

// Resolves the running program through /proc, so tovrel-server is found beside the bench whatever
// the working directory is.
std::filesystem::path own_dir() { return std::filesystem::read_symlink("/proc/self/exe").parent_path(); }

using tovrel::bench::ServerProcess;

// The command line of tovrel-server, or with `other` of a relay in its place that takes only
// the common options; `prefix_words` run it (a profiler, taskset); `extra` are more options of
// tovrel-server, such as those of a cluster node.
std::vector<std::string> server_command(const Options& o, const std::string& prefix_words, bool other,
                                        const std::filesystem::path& dir, const t::ServerCert& cert,
                                        const std::vector<std::string>& extra = {},
                                        const std::filesystem::path& exe = {}) {
    // The prefix comes first, so its first word is the program that gets started and the server's
    // command line follows as its arguments. Words are split at white space only; quotes are not
    // understood, so a path with a space cannot be given.
    std::vector<std::string> args;
    std::istringstream prefix(prefix_words);
    for (std::string w; prefix >> w;) args.push_back(w);
    const auto command = t::server_command(cert, dir / "devices.db", exe.empty() ? own_dir() / "tovrel-server" : exe);
    args.insert(args.end(), command.begin(), command.end());
    if (!other) {
        // No limits per address: every device of the bench comes from loopback.
        for (std::string a : {"--register-per-minute", "0", "--connect-per-minute", "0", "--login-per-minute", "0",
                              "--ticket-per-minute", "0", "--max-per-address", "0", "--max-connections", "0"})
            args.push_back(a);
        // Zero means that the option is left out and the server picks its own number of threads.
        if (o.server_threads > 0) args.insert(args.end(), {"--threads", std::to_string(o.server_threads)});
        args.insert(args.end(), extra.begin(), extra.end());
    } else {
        // The other relay gets this one switch in place of the separate limits above, and neither
        // --server-threads nor the extra options reach it.
        args.emplace_back("--no-rate-limit");
    }
    return args;
}

// User plus kernel time of all threads of the load generator. The server is a child process and is
// not included, so a figure near the capacity of the client threads hints that the generator, not
// the server, is the bottleneck.
double self_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

// The credentials are kept after the login because run_forward names the target of a connect by
// its device_id.
struct Device {
    t::DeviceCredentials creds;
    std::unique_ptr<t::RelayTestClient> ws;
};

// Registers and admits `n` devices with `workers` threads; each sends its key.
// Device i goes to ports[i % ports.size()]: on a cluster, pairs (2k, 2k+1) then straddle two nodes.
std::vector<Device> bring_online(t::ClientContext& ctx, const std::vector<std::uint16_t>& ports, int n, int workers) {
    // The vector has its full size before the threads start and each index is handed to one
    // worker, so workers fill their elements without a lock. Growing it meanwhile would move
    // elements under them.
    std::vector<Device> devices(n);
    std::atomic<int> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&] {
            // Every worker has its own HTTPS client for each node, so no client is shared between
            // threads.
            std::vector<std::unique_ptr<t::HttpsClient>> https;
            for (auto port : ports) https.push_back(std::make_unique<t::HttpsClient>(ctx, "127.0.0.1", port));
            // The shared counter hands out indexes, so a worker held up by one slow device does
            // not hold back a fixed share of the others. Each worker stops at the first index that
            // reaches n.
            for (int i; (i = next++) < n;) {
                // An exception that left a thread's function would end the whole program, so it is
                // caught here, counted, and reported by the main thread after the join.
                try {
                    Device& d = devices[i];
                    auto& service = *https[static_cast<std::size_t>(i) % ports.size()];
                    d.creds = t::register_device(service, "bench-" + std::to_string(i), "linux");
                    auto ticket = t::fetch_ticket(service, d.creds);
                    d.ws = std::make_unique<t::RelayTestClient>(ctx, t::RelayTestClient::Options{
                                                                         n > 1000 ? 4096u : 128u * 1024});
                    d.ws->connect(ticket.relay_url, 30s);
                    d.ws->send_text(Json{{"type", "hello"}, {"ticket", ticket.ticket}}.dump());
                    // The key is sent only after the server has answered the ticket with ready, so
                    // a device that gets through here has been admitted.
                    if (!d.ws->receive_type("ready", 30s)) throw std::runtime_error("no ready");
                    d.ws->send_text(Json{{"type", "key"}, {"pub", "bench-key-" + std::to_string(i)}}.dump());
                } catch (const std::exception& e) {
                    // Only the first five failures are printed; with thousands of devices one
                    // common cause would otherwise flood the terminal.
                    if (failures++ < 5) std::fprintf(stderr, "device %d: %s\n", i, e.what());
                }
            }
        });
    for (auto& th : threads) th.join();
    // One failed device ends the run, since callers use every element's ws without checking it for
    // null.
    if (failures) throw std::runtime_error(std::to_string(failures.load()) + " devices failed to come online");
    return devices;
}

// Reorders v, which is why it takes a reference and callers pass a vector they can spare.
// nth_element finds the value without a full sort. With 200 samples and p = 0.99, k is 198; the
// min keeps p = 1 inside the vector, and an empty one gives 0.
double percentile(std::vector<double>& v, double p) {
    if (v.empty()) return 0;
    std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

// Stays all zero when no frame arrived during the measurement; the callers take messages > 0 as
// the sign of a successful run. The user and kernel parts add up to cpu_ms_per_mb.
struct ForwardFigures {
    std::uint64_t messages = 0;
    double mb_per_s = 0;
    double p50_ms = 0, p99_ms = 0;
    double cpu_ms_per_mb = 0, user_ms_per_mb = 0, kernel_ms_per_mb = 0;
};

// The servers of one run: one process, or the nodes of a cluster (figures add up).
struct Servers {
    // Borrowed pointers: the processes must outlive this object. Their order matters too, because
    // ports() keeps it and bring_online assigns devices to nodes by position in that list.
    std::vector<ServerProcess*> all;
    std::vector<std::uint16_t> ports() const {
        std::vector<std::uint16_t> p;
        for (auto* s : all) p.push_back(s->port());
        return p;
    }
    long rss_kib() const {
        long sum = 0;
        for (auto* s : all) sum += s->rss_kib();
        return sum;
    }
    // Returns user and kernel time together, and the kernel share on its own through the pointer
    // when the caller wants it.
    double cpu_seconds(double* kernel = nullptr) const {
        double sum = 0, k = 0;
        for (auto* s : all) {
            double one = 0;
            sum += s->cpu_seconds(&one);
            k += one;
        }
        if (kernel) *kernel = k;
        return sum;
    }
    long log_lines_with(const std::string& part) const {
        long n = 0;
        for (auto* s : all) n += s->log_lines_with(part);
        return n;
    }
};

// Declared ahead because run_idle calls it for --pair-alongside.
ForwardFigures run_forward(const Options& o, Servers& server, t::ClientContext& ctx);

struct IdleFigures {
    int open = 0;
    double setup_per_s = 0;
    double rss_per_device_kib = 0;
    double idle_cpu_percent = 0;
};

// Measures memory as the growth from a fresh server to the end of the hold, and CPU over the hold
// alone. The devices stay connected until the function returns, since `devices` owns them.
IdleFigures run_idle(const Options& o, Servers& server, t::ClientContext& ctx) {
    const long rss_start = server.rss_kib();
    const auto t0 = Clock::now();
    auto devices = bring_online(ctx, server.ports(), o.connections, 16);
    const double setup = std::chrono::duration<double>(Clock::now() - t0).count();
    // Gives the server half a second to finish the work of the last set-ups, so that it does not
    // count as idle memory or CPU.
    std::this_thread::sleep_for(500ms);
    const long rss_online = server.rss_kib();
    const double cpu0 = server.cpu_seconds();
    std::this_thread::sleep_for(std::chrono::duration<double>(o.hold));
    const double idle_cpu = server.cpu_seconds() - cpu0;
    IdleFigures f;
    // Each device still connected adds one, so a server that dropped devices during the hold ends
    // with open below the requested number, and the callers then report failure.
    for (auto& d : devices) f.open += !d.ws->closed();
    const long rss_end = server.rss_kib();
    f.setup_per_s = o.connections / setup;
    // Divides by the devices still open, not by those requested. For example, a growth of 50000
    // KiB with 1000 open gives 50 KiB each; the max avoids a division by zero if all were dropped.
    f.rss_per_device_kib = double(rss_end - rss_start) / std::max(1, f.open);
    f.idle_cpu_percent = 100 * idle_cpu / o.hold;
    std::printf("idle connections: %d requested, %d admitted and still open after %.0f s\n", o.connections, f.open,
                o.hold);
    std::printf("setup: %.1f s (register + ticket + TLS + WebSocket + hello/ready + key), %.0f devices/s\n", setup,
                f.setup_per_s);
    std::printf("server RSS: %.1f MiB at start, %.1f MiB online, %.1f MiB after hold\n", rss_start / 1024.0,
                rss_online / 1024.0, rss_end / 1024.0);
    std::printf("server RSS per admitted connection: %.1f KiB\n", f.rss_per_device_kib);
    std::printf("server CPU while idle: %.2f%% of one core\n", f.idle_cpu_percent);
    if (o.pair_alongside) {
        std::printf("one pair forwarding beside %d idle devices:\n", f.open);
        // A copy with a single pair, so that the idle devices are the only other load. The result
        // is printed by run_forward and not returned, and its \"at start\" memory already includes
        // the idle devices.
        Options one = o;
        one.pairs = 1;
        run_forward(one, server, ctx);
    }
    return f;
}

// Pairs the devices, keeps a fixed number of frames under way in each direction, and measures a
// window in the middle of that steady flow. Frames are counted where they arrive, so each one
// counts once although the server both receives and sends it.
ForwardFigures run_forward(const Options& o, Servers& server, t::ClientContext& ctx) {
    const long rss_start = server.rss_kib();
    auto devices = bring_online(ctx, server.ports(), 2 * o.pairs, 4);
    for (int p = 0; p < o.pairs; ++p) {
        auto& a = devices[2 * p];
        auto& b = devices[2 * p + 1];
        // Devices 2p and 2p + 1 form a pair, the same numbering that bring_online spreads over the
        // ports. Each step waits for the message it causes, because an accept can only follow the
        // incoming request.
        a.ws->send_text(Json{{"type", "connect"}, {"target", b.creds.device_id}, {"pin", "000000"}}.dump());
        if (!b.ws->receive_type("incoming", 10s)) throw std::runtime_error("no incoming");
        b.ws->send_text(R"({"type":"accept"})");
        if (!a.ws->receive_type("accepted", 10s)) throw std::runtime_error("no accepted");
    }
    const long rss_paired = server.rss_kib();

    // Each frame starts with its send time; every arrival sends the next frame the same way.
    std::atomic<bool> sending{true};
    // Separate from sending, so frames flow before and after the measured time without being
    // counted.
    std::atomic<bool> measuring{false};
    std::atomic<std::uint64_t> bytes{0}, messages{0};
    std::mutex lat_mutex;
    std::vector<double> latencies_ms;
    // Room for about a million samples up front, so that the vector seldom has to grow while
    // callbacks wait for the mutex.
    latencies_ms.reserve(1 << 20);
    const std::string filler(o.size, '\x5a');
    auto frame = [&] {
        std::string f = filler;
        // The raw clock count is enough because sender and receiver are in this one process and
        // share the clock; the latency needs no synchronising between machines.
        const std::int64_t now = Clock::now().time_since_epoch().count();
        std::memcpy(f.data(), &now, sizeof now);
        return f;
    };
    for (int i = 0; i < 2 * o.pairs; ++i) {
        // Flipping the lowest bit gives the partner's index: 0 and 1, 2 and 3, and so on. The raw
        // pointer stays valid because `devices` is not changed after this.
        t::RelayTestClient* sender = devices[i ^ 1].ws.get();  // the peer that sent what i receives
        // The handlers must be in place before the first frames go out below, since a frame that
        // arrived without one would not be replaced and the window would shrink for good.
        devices[i].ws->on_message([&, sender](t::WsMessage&& m) {
            if (!m.binary || m.data.size() < 8) return;
            std::int64_t sent;
            std::memcpy(&sent, m.data.data(), sizeof sent);
            // Dividing by 1e6 turns the count into milliseconds on the basis that steady_clock
            // counts nanoseconds, as the standard libraries on Linux do.
            const double ms = double(Clock::now().time_since_epoch().count() - sent) / 1e6;
            if (measuring) {
                bytes += m.data.size();
                ++messages;
                std::lock_guard lock(lat_mutex);
                latencies_ms.push_back(ms);
            }
            // The peer sends the replacement, so the number of frames under way stays the same in
            // each direction. Small messages that are not frames have already returned above and
            // cause no new traffic.
            if (sending) sender->post_binary(frame());
        });
    }
    // Fills the windows once; from here on the arrivals keep the load going. With 4 pairs and a
    // window of 4 that is 8 devices with 4 frames each, 32 under way in total.
    for (auto& d : devices)
        for (int w = 0; w < o.window; ++w) d.ws->post_binary(frame());

    std::this_thread::sleep_for(1s);  // warm-up
    double server_sys0 = 0, server_sys1 = 0;
    // The CPU counters are read just before the clock starts and again just after it stops, so the
    // warm-up and the set-up are left out of the figures.
    const double server_cpu0 = server.cpu_seconds(&server_sys0), self_cpu0 = self_cpu_seconds();
    const auto t0 = Clock::now();
    measuring = true;
    std::this_thread::sleep_for(std::chrono::duration<double>(o.seconds));
    measuring = false;
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    const double server_cpu = server.cpu_seconds(&server_sys1) - server_cpu0, self_cpu = self_cpu_seconds() - self_cpu0;
    const double server_sys = server_sys1 - server_sys0;
    // Read while frames still flow, so that it includes the buffers the server needs under load.
    const long rss_busy = server.rss_kib();
    // Arrivals stop causing new frames, and the pause lets those under way run out before the
    // results are read.
    sending = false;
    std::this_thread::sleep_for(300ms);

    std::vector<double> lat;
    {
        // Copied under the lock, because a late callback may still hold or want the vector;
        // percentile can then reorder the copy freely.
        std::lock_guard lock(lat_mutex);
        lat = latencies_ms;
    }
    // Megabytes here are 10^6 bytes, whereas the memory figures use binary units.
    const double mb = double(bytes) / 1e6;
    ForwardFigures f;
    f.messages = messages;
    f.mb_per_s = mb / elapsed;
    f.p50_ms = percentile(lat, 0.50);
    f.p99_ms = percentile(lat, 0.99);
    if (mb > 0) {
        // Seconds times 1000 over megabytes: 2 s of CPU for 500 MB is 4 ms per MB. Skipped when
        // nothing arrived, which leaves zeros instead of a division by zero.
        f.cpu_ms_per_mb = 1000 * server_cpu / mb;
        f.kernel_ms_per_mb = 1000 * server_sys / mb;
        f.user_ms_per_mb = f.cpu_ms_per_mb - f.kernel_ms_per_mb;
    }
    std::printf("forward: %d pairs, %zu-byte frames, window %d per direction, %.1f s measured\n", o.pairs, o.size,
                o.window, elapsed);
    std::printf("forwarded: %.1f MB/s, %.0f messages/s\n", f.mb_per_s, double(messages) / elapsed);
    std::printf("latency send -> peer receive: p50 %.2f ms, p99 %.2f ms (%zu samples)\n", f.p50_ms, f.p99_ms,
                lat.size());
    std::printf(
        "server CPU: %.0f%% of one core (%.0f%% of it in the kernel), %.2f ms per forwarded MB "
        "(user %.2f, kernel %.2f); load generator CPU: %.0f%%\n",
        100 * server_cpu / elapsed, server_cpu > 0 ? 100 * server_sys / server_cpu : 0.0, f.cpu_ms_per_mb,
        f.user_ms_per_mb, f.kernel_ms_per_mb, 100 * self_cpu / elapsed);
    std::printf(
        "server RSS: %.1f MiB at start, %.1f MiB paired, %.1f MiB while forwarding (%.1f KiB per connection paired)\n",
        rss_start / 1024.0, rss_paired / 1024.0, rss_busy / 1024.0, double(rss_paired - rss_start) / (2.0 * o.pairs));
    return f;
}

struct Figures {
    ForwardFigures forward;
    IdleFigures idle;
};

// One run of `run` against a fresh server started through `prefix` (from `exe`, with `extra`
// options, when given).
template <class Run>
auto run_against(const Options& o, const std::string& prefix, bool other, Run run,
                 const std::vector<std::string>& extra = {}, const std::filesystem::path& exe = {}) {
    // The order of these locals matters: they are destroyed in reverse, so the client context and
    // the server go before the directory that holds the certificate, the database and the log.
    t::TempDir dir;
    t::TestCa ca(dir.path() / "ca");
    auto cert = ca.issue();
    ServerProcess process(server_command(o, prefix, other, dir.path(), cert, extra, exe), dir.path() / "server.log");
    Servers server{{&process}};
    t::ClientContext ctx(ca.ca_file(), static_cast<unsigned>(std::max(1, o.client_threads)));
    // `run` is run_forward or run_idle, and its result type becomes that of this function, so one
    // template serves both.
    auto figures = run(o, server, ctx);
    // Counts the server's own log lines, so the wording here has to match its message. Dropped
    // connections mean that the figures come from fewer devices than were asked for.
    if (const long dropped = server.log_lines_with("too far behind"))
        std::printf("server dropped %ld slow connections\n", dropped);
    return figures;
}

// Each load gets a server of its own, so the memory used for forwarding does not show up in the
// idle figures.
Figures measure(const Options& o, const std::string& prefix, bool other, const char* name) {
    Figures f;
    std::printf("--- %s: forward ---\n", name);
    // Shows the heading before a run that takes many seconds, even when the output goes to a pipe
    // or a file and is buffered.
    std::fflush(stdout);
    f.forward = run_against(o, prefix, other, run_forward);
    std::printf("--- %s: idle ---\n", name);
    std::fflush(stdout);
    f.idle = run_against(o, prefix, other, run_idle);
    return f;
}

// For an even number of values this is the upper of the two middle ones, not their mean: 1, 2, 3,
// 4 gives 3. spread() picks the same element, so the ratios in compare() match the medians
// printed.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// "median (lowest-highest)" of one figure over the rounds.
std::string spread(std::vector<double> v, int decimals) {
    // There must be at least one value, which the minimum of one round ensures. The values 5.1,
    // 4.0 and 4.2 with one decimal give \"4.2 (4.0-5.1)\".
    std::sort(v.begin(), v.end());
    char out[96];
    std::snprintf(out, sizeof out, "%.*f (%.*f-%.*f)", decimals, v[v.size() / 2], decimals, v.front(), decimals,
                  v.back());
    return out;
}

// Rounds in turns (ABBA…), so that neither relay always meets the machine in the same state;
// each figure as the median over the rounds, with its range, and how many times the medians
// differ in tovrel-server's favour.
int compare(const Options& o) {
    std::vector<Figures> ours, theirs;
    const int rounds = o.rounds_given ? o.rounds : 1;
    for (int round = 0; round < rounds; ++round)
        for (int k = 0; k < 2; ++k) {
            // With 3 rounds the order is ours, other, other, ours, ours, other. Each side still
            // gets exactly one run per round.
            const bool other = (round + k) % 2 == 1;
            if (rounds > 1) std::printf("=== round %d ===\n", round + 1);
            (other ? theirs : ours)
                .push_back(measure(o, other ? o.compare_prefix : o.server_prefix, other,
                                   other ? "other relay" : "tovrel-server"));
        }
    // Picks one figure out of every run, so that a row of the table is described by a small lambda
    // alone.
    auto column = [](const std::vector<Figures>& runs, auto figure) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(figure(r));
        return v;
    };
    // `better`: how many times tovrel beats the other relay, for a figure where less is better
    // (lower_better) or more is better.
    auto row = [&](const char* what, int decimals, bool lower_better, auto figure, const std::string& note = "") {
        const auto a = column(ours, figure), b = column(theirs, figure);
        const double ma = median(a), mb = median(b);
        // Above 1 always means that tovrel-server did better, whichever way the figure runs. 2 ms
        // against 5 ms of CPU gives 2.50x, and 900 MB/s against 600 gives 1.50x. A divisor of zero
        // yields 0 instead of infinity.
        const double better = lower_better ? (ma > 0 ? mb / ma : 0) : (mb > 0 ? ma / mb : 0);
        std::printf("%-36s %-24s %-24s %5.2fx %s\n", what, spread(a, decimals).c_str(), spread(b, decimals).c_str(),
                    better, note.c_str());
    };
    std::printf("\nsame load, %d round%s in turns; median (lowest-highest)\n", rounds, rounds > 1 ? "s" : "");
    std::printf("%-36s %-24s %-24s %s\n", "", "tovrel-server", "other relay", "tovrel better by");
    row("server CPU per forwarded MB (ms)", 2, true, [](const Figures& f) { return f.forward.cpu_ms_per_mb; });
    row("  of it user (ms)", 2, true, [](const Figures& f) { return f.forward.user_ms_per_mb; });
    row("  of it kernel (ms)", 2, true, [](const Figures& f) { return f.forward.kernel_ms_per_mb; });
    row("forwarded (MB/s)", 1, false, [](const Figures& f) { return f.forward.mb_per_s; });
    row("latency p50 (ms)", 2, true, [](const Figures& f) { return f.forward.p50_ms; });
    row(
        "latency p99 (ms)", 2, true, [](const Figures& f) { return f.forward.p99_ms; },
        "(" + std::to_string(o.pairs) + " pairs)");
    row(
        "RSS per idle admitted device (KiB)", 1, true, [](const Figures& f) { return f.idle.rss_per_device_kib; },
        "(" + std::to_string(o.connections) + " devices)");
    row("set-up rate (devices/s)", 0, false, [](const Figures& f) { return f.idle.setup_per_s; });
    // The table is printed in any case, but the exit status is 1 if one run forwarded nothing or
    // ended with devices missing, as its figures then do not describe the same load.
    bool complete = true;
    for (const auto* runs : {&ours, &theirs})
        for (const Figures& f : *runs) complete &= f.forward.messages > 0 && f.idle.open == o.connections;
    return complete ? 0 : 1;
}

// Splits at white space only, as the prefix is split in server_command, so a quoted argument with
// spaces falls apart.
std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string w; in >> w;) out.push_back(w);
    return out;
}

// Both builds go through the same path with the same --server-prefix and tovrel-server's own
// options, so the baseline has to understand all of those. Options that only one build knows
// belong in --server-args or --baseline-args.
int baseline_figures(const Options& o) {
    struct Build {
        const char* name;
        std::filesystem::path exe;
        std::vector<std::string> extra;
        std::vector<ForwardFigures> forward;
        std::vector<IdleFigures> idle;
    };
    Build builds[2] = {{"this build", own_dir() / "tovrel-server", words(o.server_args), {}, {}},
                       {"baseline", o.baseline_server, words(o.baseline_args), {}, {}}};
    for (int round = 0; round < o.rounds; ++round)
        for (int k = 0; k < 2; ++k) {
            Build& b = builds[(round + k) % 2];  // ABBA…: neither always goes first
            std::printf("--- round %d, %s (%s): forward ---\n", round + 1, b.name, b.exe.c_str());
            std::fflush(stdout);
            b.forward.push_back(run_against(o, o.server_prefix, false, run_forward, b.extra, b.exe));
            std::printf("--- round %d, %s: idle ---\n", round + 1, b.name);
            std::fflush(stdout);
            b.idle.push_back(run_against(o, o.server_prefix, false, run_idle, b.extra, b.exe));
        }

    // `runs` is generic here because the forward and the idle results are vectors of different
    // types.
    auto column = [](const auto& runs, auto figure) {
        std::vector<double> v;
        for (const auto& r : runs) v.push_back(figure(r));
        return v;
    };
    std::printf("\nsame load, %d rounds in turns; median (lowest-highest)\n", o.rounds);
    std::printf("%-32s %-28s %-28s\n", "", builds[0].name, builds[1].name);
    auto forward_row = [&](const char* what, int decimals, auto figure) {
        std::printf("%-32s %-28s %-28s\n", what, spread(column(builds[0].forward, figure), decimals).c_str(),
                    spread(column(builds[1].forward, figure), decimals).c_str());
    };
    auto idle_row = [&](const char* what, int decimals, auto figure) {
        std::printf("%-32s %-28s %-28s\n", what, spread(column(builds[0].idle, figure), decimals).c_str(),
                    spread(column(builds[1].idle, figure), decimals).c_str());
    };
    forward_row("forwarded (MB/s)", 1, [](const ForwardFigures& f) { return f.mb_per_s; });
    forward_row("latency p50 (ms)", 2, [](const ForwardFigures& f) { return f.p50_ms; });
    forward_row("latency p99 (ms)", 2, [](const ForwardFigures& f) { return f.p99_ms; });
    forward_row("server CPU per MB (ms)", 2, [](const ForwardFigures& f) { return f.cpu_ms_per_mb; });
    idle_row("set-up (devices/s)", 0, [](const IdleFigures& f) { return f.setup_per_s; });
    idle_row("RSS per idle device (KiB)", 1, [](const IdleFigures& f) { return f.rss_per_device_kib; });
    std::printf("(%d pairs of %zu-byte frames for %.0f s; %d idle devices)\n", o.pairs, o.size, o.seconds,
                o.connections);
    // As in compare(), one incomplete run is enough for exit status 1, although the table has been
    // printed.
    bool complete = true;
    for (const Build& b : builds) {
        for (const auto& f : b.forward) complete &= f.messages > 0;
        for (const auto& f : b.idle) complete &= f.open == o.connections;
    }
    return complete ? 0 : 1;
}

// `nodes` tovrel-server nodes on a fresh redis-server, sharing one SQLite file; `use` of
// them take devices (1: all on the first node; 2: pairs straddle two nodes).
template <class Run>
auto run_on_cluster(const Options& o, int nodes, int use, Run run) {
    // Destroyed in reverse order, so the nodes go before the Redis server they use, and the
    // directory with their shared database goes last.
    t::TempDir dir;
    t::TestCa ca(dir.path() / "ca");
    auto cert = ca.issue();
    t::RedisInstance redis;
    std::vector<std::unique_ptr<ServerProcess>> processes;
    // `server` lists every node and `serving` only those that take devices. The load and its
    // figures see `serving`; the search for dropped connections below covers all nodes.
    Servers server, serving;
    for (int i = 0; i < nodes; ++i) {
        // The name is both the node id, which has to differ between nodes, and the name of the
        // log, so that the nodes do not write to one file.
        const std::string name = "node-" + std::to_string(i);
        processes.push_back(
            std::make_unique<ServerProcess>(server_command(o, o.server_prefix, false, dir.path(), cert,
                                                           {"--cluster", redis.url(), "--node-id", name}),
                                            dir.path() / (name + ".log")));
        server.all.push_back(processes.back().get());
        if (i < use) serving.all.push_back(processes.back().get());
    }
    t::ClientContext ctx(ca.ca_file(), static_cast<unsigned>(std::max(1, o.client_threads)));
    // CPU and memory are those of the serving nodes; Redis's own is printed beside them.
    const double redis_cpu0 = tovrel::bench::cpu_seconds(redis.pid());
    auto figures = run(o, serving, ctx);
    std::printf("redis-server CPU over the whole run (set-up included): %.2f s\n",
                tovrel::bench::cpu_seconds(redis.pid()) - redis_cpu0);
    if (const long dropped = server.log_lines_with("too far behind"))
        std::printf("nodes dropped %ld slow connections\n", dropped);
    return figures;
}

// Runs five loads, each on fresh processes. The single process is the reference: the first cluster
// run differs from it by cluster mode alone, the second also by the way between the nodes.
int cluster_figures(const Options& o) {
    std::printf("--- single process (no --cluster): forward ---\n");
    std::fflush(stdout);
    const auto single = run_against(o, o.server_prefix, false, run_forward);
    std::printf("--- single process: idle ---\n");
    std::fflush(stdout);
    const auto single_idle = run_against(o, o.server_prefix, false, run_idle);
    std::printf("--- cluster, both devices of each pair on one node: forward ---\n");
    std::fflush(stdout);
    // Two nodes run but only the first takes devices, so both ends of a pair meet on one node.
    const auto same = run_on_cluster(o, 2, 1, run_forward);
    std::printf("--- cluster, the devices of each pair on two nodes: forward ---\n");
    std::fflush(stdout);
    // With two ports the even devices go to the first node and the odd ones to the second, so
    // every pair spans both.
    const auto cross = run_on_cluster(o, 2, 2, run_forward);
    std::printf("--- cluster, devices held on one node: idle ---\n");
    std::fflush(stdout);
    const auto held = run_on_cluster(o, 2, 1, run_idle);

    std::printf("\n%-34s %12s %12s %12s\n", "same load, this run", "MB/s", "p50 ms", "p99 ms");
    for (auto [name, f] : {std::pair{"single process", single}, std::pair{"cluster, same node", same},
                           std::pair{"cluster, across nodes", cross}})
        std::printf("%-34s %12.1f %12.2f %12.2f   (%.2f ms CPU per MB)\n", name, f.mb_per_s, f.p50_ms, f.p99_ms,
                    f.cpu_ms_per_mb);
    std::printf("%-34s %12s %12s\n", "devices held", "KiB each", "set-up/s");
    std::printf("%-34s %12.1f %12.0f\n", "single process", single_idle.rss_per_device_kib, single_idle.setup_per_s);
    std::printf("%-34s %12.1f %12.0f   (%d/%d open)\n", "cluster node", held.rss_per_device_kib, held.setup_per_s,
                held.open, o.connections);
    // Success needs traffic in all three forward runs and every device still held on the cluster
    // node.
    return single.messages > 0 && same.messages > 0 && cross.messages > 0 && held.open == o.connections ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        Options o = parse(argc, argv);
        // Has to come before any server starts, because a child takes over the limit in force at
        // that moment.
        const rlim_t descriptors = raise_open_file_limit();
        // Each idle device is a descriptor here and one in the server, plus a few of their own.
        if (o.mode == "idle" && rlim_t(o.connections) + 64 > descriptors)
            std::fprintf(stderr, "bench_relay_load: the descriptor limit (%llu) leaves room for about %llu devices\n",
                         static_cast<unsigned long long>(descriptors),
                         static_cast<unsigned long long>(descriptors > 64 ? descriptors - 64 : 0));
        // Writing to a connection that the server has closed would otherwise kill the bench; with
        // the signal ignored the write fails with an error instead.
        std::signal(SIGPIPE, SIG_IGN);
        // The order sets the precedence: --compare wins over --baseline-server, and both win over
        // --mode, since they run forward and idle themselves.
        if (!o.compare_prefix.empty()) return compare(o);
        if (!o.baseline_server.empty()) return baseline_figures(o);
        if (o.mode == "cluster") return cluster_figures(o);
        if (o.mode == "idle") return run_against(o, o.server_prefix, false, run_idle).open == o.connections ? 0 : 1;
        return run_against(o, o.server_prefix, false, run_forward).messages > 0 ? 0 : 1;
    } catch (const std::exception& e) {
        // Set-up failures and bad options end here. By then the stack has been unwound, so the
        // destructors of servers and temporary directories have run.
        std::fprintf(stderr, "bench_relay_load: %s\n", e.what());
        return 1;
    }
}
