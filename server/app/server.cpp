// The server's life: binding, the network threads, the periodic sweep, and stopping.
#include "server/app/server.hpp"

#include "core/wire/service_endpoints.hpp"
#include "server/app/listener.hpp"
#include "server/app/metrics_endpoint.hpp"
#include "server/base/peer_address.hpp"
#include "server/state/shared_state.hpp"
#include "server/tls/beast.hpp"

#include <pthread.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace tovrel {

namespace {

// One event loop per network thread. A connection lives on one loop, so its handlers never
// wake another thread; only a message handed to a peer on another loop does.
class Loop : public net::io_context {
public:
    Loop() : net::io_context(1) {}
    // Ends what is pending. A handler dropped here may own a connection of another loop, so
    // every loop ends its work before any of them is destroyed.
    void end() { shutdown(); }
};

struct Loops {
    std::vector<std::unique_ptr<Loop>> all;
    explicit Loops(unsigned count) {
        for (unsigned i = 0; i < count; ++i) all.push_back(std::make_unique<Loop>());
    }
    ~Loops() {
        for (auto& loop : all) loop->end();
    }
};

unsigned thread_count_of(const ServerConfig& config) {
    return config.threads ? config.threads : std::max(1u, std::thread::hardware_concurrency());
}

// The store workers with the configured or default count; none when every store is quick.
std::unique_ptr<StoreWorkers> make_store_workers(ServerConfig& config) {
    const bool remote = !config.registry_url.empty() || !config.cluster_url.empty();
    if (!config.store_threads) config.store_threads = remote ? 4 : 0;
    if (!config.store_threads) return nullptr;
    return std::make_unique<StoreWorkers>(config.store_threads, std::max<std::size_t>(config.store_queue, 1));
}

// Each network thread's CPU time, for how busy its loop has been.
class LoopClocks {
public:
    void add(std::thread& thread) {
        clockid_t id{};
        ids_.push_back(pthread_getcpuclockid(thread.native_handle(), &id) == 0 ? std::optional(id) : std::nullopt);
        cpu_.push_back(0);
    }

    // Each loop's share of one core since the last call (0 for a thread that has ended).
    std::vector<double> shares() {
        const auto now = std::chrono::steady_clock::now();
        const double wall = std::chrono::duration<double>(now - last_).count();
        last_ = now;
        std::vector<double> out(ids_.size(), 0.0);
        for (std::size_t i = 0; i < ids_.size(); ++i) {
            timespec t{};
            if (!ids_[i] || clock_gettime(*ids_[i], &t) != 0) continue;
            const double cpu = static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
            if (wall > 0) out[i] = (cpu - cpu_[i]) / wall;
            cpu_[i] = cpu;
        }
        return out;
    }

private:
    std::vector<std::optional<clockid_t>> ids_;
    std::vector<double> cpu_;  // seconds, as of last_
    std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
    // Before the loops: a connection ended while they are torn down still hands its leaving
    // to the workers (stopped by then, so it is dropped).
    std::unique_ptr<StoreWorkers> workers;
    Loops loops;
    net::io_context& ioc;  // the first loop; it also runs the control strand
    // The listener and the timers are touched only on this strand: by the
    // accept loop, the sweeper and stop().
    Strand control{net::make_strand(ioc)};
    std::unique_ptr<Listener> listener;
    std::unique_ptr<MetricsEndpoint> metrics;  // when asked for
    std::uint16_t metrics_port = 0;
    net::steady_timer sweep_timer{control};
    net::steady_timer grace_timer{control};
    net::steady_timer certificate_timer{control};
    bool stopping = false;  // control strand
    std::shared_ptr<SharedState> state;
    std::string relay_url;
    std::uint16_t port = 0;
    std::vector<std::thread> threads;
    LoopClocks clocks;  // of threads; the sweeper's
    // Idle loops keep running until the server stops.
    std::vector<net::executor_work_guard<net::io_context::executor_type>> keep_running;
    std::mutex lifecycle;
    bool started = false;
    bool stopped = false;

    explicit Impl(ServerConfig config);
    // Calls still waiting for a worker are dropped; those in progress finish and post to the
    // loops, which still exist.
    ~Impl() {
        if (workers) workers->stop();
    }
    void start();
    void stop();
    void begin_shutdown();
    net::awaitable<void> sweep();
    net::awaitable<void> watch_certificate();
    void stop_loops();
};

Server::Impl::Impl(ServerConfig config)
    : workers(make_store_workers(config)), loops(thread_count_of(config)), ioc(*loops.all.front()) {
    if (!config.clock) config.clock = std::make_shared<SteadyClock>();
    if (!config.log) config.log = log_to_stderr;
    std::vector<net::any_io_executor> homes;
    for (auto& loop : loops.all) homes.emplace_back(loop->get_executor());
    listener = std::make_unique<Listener>(ioc, control, config.listen_host, config.listen_port);
    const tcp::endpoint bound = listener->local_endpoint();
    port = bound.port();
    const std::string host = config.public_host.empty() ? bracketed(bound.address()) + ":" + std::to_string(port)
                                                        : config.public_host;
    relay_url = "wss://" + host + std::string(endpoints::relay);
    if (!config.metrics_host.empty())
        metrics = std::make_unique<MetricsEndpoint>(ioc, control, config.metrics_host, config.metrics_port);
    if (metrics) metrics_port = metrics->local_endpoint().port();
    state = std::make_shared<SharedState>(config, relay_url, workers.get(), std::move(homes));
}

net::awaitable<void> Server::Impl::sweep() {
    while (!stopping) {
        sweep_timer.expires_after(state->config.sweep_interval);
        if (auto [ec] = co_await sweep_timer.async_wait(as_tuple); ec || stopping) co_return;
        if (state->config.cluster_url.empty()) state->hub.sweep();  // a cluster node sweeps on its own thread
        state->tickets.sweep();
        state->api.sweep();
        state->loads.update(state->config.measure_loops ? state->config.measure_loops() : clocks.shares());
    }
}

// An ACME client renews the files in place; new connections get the new certificate.
net::awaitable<void> Server::Impl::watch_certificate() {
    while (!stopping) {
        certificate_timer.expires_after(state->config.certificate_check_interval);
        if (auto [ec] = co_await certificate_timer.async_wait(as_tuple); ec || stopping) co_return;
        // Reading the files takes a moment; meanwhile this strand only delays accepting.
        state->certificates.reload_if_changed();
    }
}

void Server::Impl::start() {
    std::lock_guard lock(lifecycle);
    if (started || stopped) return;
    started = true;
    state->log("listening on " + listener->local_endpoint().address().to_string() + ":" + std::to_string(port) +
               "; relay at " + relay_url);
    if (state->config.measure_loops) state->loads.update(state->config.measure_loops());
    net::co_spawn(control, listener->accept_all(state), LogFailure{state->log, "listener"});
    if (metrics) {
        const auto at = metrics->local_endpoint();
        state->log("metrics on http://" + bracketed(at.address()) + ":" + std::to_string(at.port()) + "/metrics");
        net::co_spawn(control, metrics->accept_all(state), LogFailure{state->log, "metrics listener"});
    }
    if (state->config.certificate_check_interval.count() > 0)
        net::co_spawn(control, watch_certificate(), LogFailure{state->log, "certificate watch"});
    for (auto& loop : loops.all) {
        keep_running.push_back(net::make_work_guard(*loop));
        threads.emplace_back([this, &loop = *loop] {
            for (;;) {
                try {
                    loop.run();
                    return;
                } catch (const std::exception& x) {
                    state->log(std::string("handler failed: ") + x.what());
                }
            }
        });
        clocks.add(threads.back());
    }
    net::co_spawn(control, sweep(), LogFailure{state->log, "sweeper"});  // after the clocks are known
}

void Server::Impl::stop_loops() {
    for (auto& loop : loops.all) loop->stop();
}

void Server::Impl::stop() {
    {
        std::lock_guard lock(lifecycle);
        if (stopped) return;
        stopped = true;
        if (!started) return;  // nothing runs that could take the posted work
    }
    net::post(control, [self = shared_from_this()] { self->begin_shutdown(); });
}

// Connections get a close frame; whatever has not closed after the grace period is cut.
// The event loop ends when the last connection has closed or the grace period is over,
// whichever comes first, whatever else is still pending. The callbacks hold the server
// weakly: one still pending when the loop ends is dropped with it, and one that runs
// while the server is being destroyed finds nothing to do.
void Server::Impl::begin_shutdown() {
    state->log("shutting down");
    stopping = true;
    listener->close();
    if (metrics) metrics->close();
    sweep_timer.cancel();
    certificate_timer.cancel();
    grace_timer.expires_after(state->config.shutdown_grace);
    grace_timer.async_wait([weak = weak_from_this()](boost::system::error_code) {
        if (auto self = weak.lock()) self->stop_loops();
    });
    state->connections.shut_down_all([weak = weak_from_this()] {
        if (auto self = weak.lock())
            net::post(self->control, [weak] {
                if (auto self = weak.lock()) self->grace_timer.cancel();
            });
    });
}

Server::Server(ServerConfig config) : impl_(std::make_shared<Impl>(std::move(config))) {}

Server::~Server() {
    // Nothing may leave a destructor; stop() and wait() fail only when threads cannot be joined.
    try {
        stop();
        wait();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tovrel-server: stopping: %s\n", e.what());
    }
}

std::uint16_t Server::port() const { return impl_->port; }
const std::string& Server::relay_url() const { return impl_->relay_url; }
void Server::start() { impl_->start(); }
void Server::stop() { impl_->stop(); }

void Server::wait() {
    {
        std::lock_guard lock(impl_->lifecycle);
        if (!impl_->started) return;
    }
    for (auto& t : impl_->threads)
        if (t.joinable()) t.join();
}

bool Server::reload_certificate() { return impl_->state->certificates.reload(); }

std::size_t Server::devices_online() const { return impl_->state->hub.online(); }

std::uint16_t Server::metrics_port() const { return impl_->metrics_port; }

std::string Server::metrics_text() const { return impl_->state->metrics->prometheus(impl_->state->gauges()); }

}  // namespace tovrel
