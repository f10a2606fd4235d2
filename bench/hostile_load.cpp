// Hostile load beside an honest session. Starts tovrel-server as a child process (so its
// memory is its own), runs an honest pair forwarding timestamped frames, and measures the
// pair's forwarding latency and the server's peak RSS first alone, then while
//   - connections that declare a 16 MB frame before hello are held open (500 at a time,
//     each replaced as the server closes it), and
//   - a login flood runs from one address at the login limit and beyond.
#include "raw_tls_client.hpp"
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
#include <mutex>
#include <regex>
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

struct Options {
    int connections = 500;
    double seconds = 10;
    std::size_t frame = 64 * 1024;
    int login_per_minute = 30;
    std::size_t payload = 1000;  // bytes of the declared 16 MB that each attacker sends
};

using tovrel::bench::ServerProcess;

std::vector<std::string> server_command(const Options& o, const std::filesystem::path& dir, const t::ServerCert& cert) {
    auto args = t::server_command(cert, dir / "devices.db");
    for (std::string a : {"--register-per-minute", "0", "--ticket-per-minute", "0", "--login-per-minute"})
        args.push_back(a);
    args.push_back(std::to_string(o.login_per_minute));
    return args;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::size_t k = std::min(v.size() - 1, static_cast<std::size_t>(p * double(v.size())));
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return v[k];
}

// Two devices in a session; each frame carries its send time, and each arrival sends the next.
class HonestPair {
public:
    HonestPair(t::ClientContext& ctx, std::uint16_t port, std::size_t frame_bytes) : filler_(frame_bytes, '\x5a') {
        t::HttpsClient https(ctx, "127.0.0.1", port);
        for (auto* d : {&a_, &b_}) {
            auto creds = t::register_device(https);
            auto ticket = t::fetch_ticket(https, creds);
            *d = std::make_unique<t::RelayTestClient>(ctx);
            (*d)->connect(ticket.relay_url);
            (*d)->send_text(Json{{"type", "hello"}, {"ticket", ticket.ticket}}.dump());
            if (!(*d)->receive_type("ready")) throw std::runtime_error("honest device not admitted");
            (*d)->send_text(R"({"type":"key","pub":"honest"})");
            ids_.push_back(creds.device_id);
        }
        a_->send_text(Json{{"type", "connect"}, {"target", ids_[1]}, {"pin", "123456"}}.dump());
        if (!b_->receive_type("incoming")) throw std::runtime_error("no incoming");
        b_->send_text(R"({"type":"accept"})");
        if (!a_->receive_type("accepted")) throw std::runtime_error("no accepted");
        for (auto [to, from] : {std::pair{a_.get(), b_.get()}, std::pair{b_.get(), a_.get()}})
            to->on_message([this, from = from](t::WsMessage&& m) {
                if (!m.binary || m.data.size() < 8) return;
                std::int64_t sent;
                std::memcpy(&sent, m.data.data(), sizeof sent);
                {
                    std::lock_guard lock(mutex_);
                    if (measuring_) latencies_.push_back(double(Clock::now().time_since_epoch().count() - sent) / 1e6);
                }
                if (running_) from->post_binary(frame());
            });
        a_->post_binary(frame());
        b_->post_binary(frame());
    }
    ~HonestPair() { running_ = false; }

    // Latencies (ms) of the frames that arrive within `d`.
    std::vector<double> measure(std::chrono::duration<double> d) {
        {
            std::lock_guard lock(mutex_);
            latencies_.clear();
            measuring_ = true;
        }
        std::this_thread::sleep_for(d);
        std::lock_guard lock(mutex_);
        measuring_ = false;
        return latencies_;
    }
    bool alive() const { return !a_->closed() && !b_->closed(); }

private:
    std::string frame() const {
        std::string f = filler_;
        const std::int64_t now = Clock::now().time_since_epoch().count();
        std::memcpy(f.data(), &now, sizeof now);
        return f;
    }
    std::string filler_;
    std::unique_ptr<t::RelayTestClient> a_, b_;
    std::vector<std::string> ids_;
    std::atomic<bool> running_{true};
    std::mutex mutex_;
    bool measuring_ = false;
    std::vector<double> latencies_;
};

std::string huge_frame_header(std::size_t payload) {
    std::string h = {'\x82', '\xff'};
    const std::uint64_t length = 16000000;
    for (int shift = 56; shift >= 0; shift -= 8) h.push_back(static_cast<char>((length >> shift) & 0xff));
    return h + "\x01\x02\x03\x04" + std::string(payload, 'x');
}

struct AttackCounts {
    std::atomic<long> opened{0}, failed{0}, logins_ok{0}, logins_limited{0}, logins_other{0};
};

// Keeps `slots` connections open that each declared a 16 MB frame before hello; a slot
// whose connection the server closed opens a new one.
void hold_huge_frames(std::uint16_t port, int first, int slots, std::size_t payload, const std::atomic<bool>& on,
                      AttackCounts& n) {
    std::vector<std::unique_ptr<t::RawTlsClient>> held(static_cast<std::size_t>(slots));
    const std::string header = huge_frame_header(payload);
    while (on) {
        for (int i = 0; i < slots && on; ++i) {
            auto& c = held[static_cast<std::size_t>(i)];
            if (c && !c->closed_within(0ms)) continue;
            try {
                // 50 a source address: the per-address cap (64) is not what answers them.
                c = std::make_unique<t::RawTlsClient>(port, "127.0.0." + std::to_string(2 + (first + i) / 50));
                if (!c->handshake() || !c->upgrade("/relay") || !c->send(header)) ++n.failed;
                ++n.opened;
            } catch (const std::exception&) {
                ++n.failed;
                c.reset();
            }
        }
        std::this_thread::sleep_for(10ms);
    }
}

void flood_logins(std::uint16_t port, const std::atomic<bool>& on, AttackCounts& n) {
    const std::string wrong = R"({"device_id":"123456789","token":")" + std::string(64, '0') + "\"}";
    std::unique_ptr<t::RawTlsClient> c;
    for (int i = 0; on; ++i) {
        try {
            if (i % 4 == 0) {
                c = std::make_unique<t::RawTlsClient>(port, "127.0.0.200");
                c->handshake();
            }
            const int status = c->request("POST", "/api/v1/device/login.php", wrong);
            (status == 200 ? n.logins_ok : status == 429 ? n.logins_limited : n.logins_other)++;
        } catch (const std::exception&) {
            ++n.logins_other;
        }
    }
}

void report(const char* what, const std::vector<double>& lat) {
    std::printf("%-28s p50 %6.2f ms  p99 %6.2f ms  (%zu frames)\n", what, percentile(lat, 0.5), percentile(lat, 0.99),
                lat.size());
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i], v = argv[i + 1];
        if (a == "--connections")
            o.connections = std::stoi(v);
        else if (a == "--seconds")
            o.seconds = std::stod(v);
        else if (a == "--frame")
            o.frame = std::stoul(v);
        else if (a == "--login-per-minute")
            o.login_per_minute = std::stoi(v);
        else if (a == "--payload")
            o.payload = std::stoul(v);
        else {
            std::fprintf(stderr,
                         "bench_hostile_load [--connections N (500)] [--seconds S (10)] "
                         "[--frame BYTES (65536)] [--login-per-minute N (30)] [--payload BYTES (1000)]\n");
            return 2;
        }
    }
    try {
        rlimit limit{};
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
            limit.rlim_cur = limit.rlim_max;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
        std::signal(SIGPIPE, SIG_IGN);
        t::TempDir dir;
        t::TestCa ca(dir.path() / "ca");
        const auto cert = ca.issue();
        ServerProcess server(server_command(o, dir.path(), cert), dir.path() / "server.log");
        t::ClientContext ctx(ca.ca_file(), 1);
        HonestPair honest(ctx, server.port(), o.frame);
        std::this_thread::sleep_for(1s);  // warm-up

        const long rss_start = server.rss_kib();
        const auto quiet = honest.measure(std::chrono::duration<double>(o.seconds));
        const long rss_quiet = server.rss_kib();

        std::atomic<bool> on{true};
        AttackCounts counts;
        std::atomic<long> peak{0};
        std::vector<std::thread> attackers;
        const int threads = 4;
        for (int t = 0; t < threads; ++t)
            attackers.emplace_back(hold_huge_frames, server.port(), t * (o.connections / threads),
                                   o.connections / threads, o.payload, std::cref(on), std::ref(counts));
        attackers.emplace_back(flood_logins, server.port(), std::cref(on), std::ref(counts));
        attackers.emplace_back([&] {
            while (on) {
                peak = std::max(peak.load(), server.rss_kib());
                std::this_thread::sleep_for(20ms);
            }
        });
        std::this_thread::sleep_for(2s);  // the attack builds up
        const auto attacked = honest.measure(std::chrono::duration<double>(o.seconds));
        on = false;
        for (auto& th : attackers) th.join();

        std::printf("hostile load beside one honest pair (%zu-byte frames, one in flight each way)\n", o.frame);
        report("honest pair, alone:", quiet);
        report("honest pair, under attack:", attacked);
        std::printf(
            "server RSS: %.1f MiB before, %.1f MiB after the quiet run, peak %.1f MiB sampled under attack, "
            "VmHWM %.1f MiB\n",
            rss_start / 1024.0, rss_quiet / 1024.0, peak / 1024.0, server.peak_kib() / 1024.0);
        std::printf(
            "attack: %ld connections declaring 16 MB frames and sending %zu bytes of them opened (%d held "
            "at a time, %ld failed to open); the server closed %ld at 4 KiB and %ld at the hello deadline\n",
            counts.opened.load(), o.payload, o.connections, counts.failed.load(),
            server.log_lines_with("first message over"), server.log_lines_with("no hello in time"));
        std::printf("login flood from one address: %ld answered, %ld refused with 429, %ld cut (limit %d/min)\n",
                    counts.logins_ok.load(), counts.logins_limited.load(), counts.logins_other.load(),
                    o.login_per_minute);
        std::printf("honest session still open: %s\n", honest.alive() ? "yes" : "no");
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_hostile_load: %s\n", e.what());
        return 1;
    }
}
