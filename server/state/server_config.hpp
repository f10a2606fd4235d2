#pragma once
// A server's settings: where it listens, its files and stores, its limits and time-outs.
#include "server/base/clock.hpp"
#include "server/base/log.hpp"
#include "server/hub/hub.hpp"
#include "server/limits/connection_caps.hpp"
#include "server/limits/rate_limits.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace tovrel {

struct ServerConfig {
    std::string listen_host = "127.0.0.1";
    std::uint16_t listen_port = 0;    // 0: any free port, see Server::port()
    std::filesystem::path cert_file;  // PEM chain
    std::filesystem::path key_file;   // PEM private key
    std::filesystem::path db_file;    // SQLite, created on first start
    std::string registry_url;         // postgres://…: devices in PostgreSQL (shared by nodes) instead of db_file
    // host[:port] that clients reach; relay_url is wss://<public_host> and the relay path.
    // Empty: the listen address and the bound port.
    std::string public_host;
    unsigned threads = 0;  // 0: one per core
    // Each network loop's share of one core since the last sweep. Unset: its thread's CPU time.
    std::function<std::vector<double>()> measure_loops;
    // Threads that make the calls to a store that may be slow (PostgreSQL, Redis) off the
    // network threads. 0: 4 with registry_url or cluster_url; none with SQLite alone, whose
    // calls are quick and stay on the network thread.
    unsigned store_threads = 0;
    std::size_t store_queue = 256;  // calls waiting for them; past it, 503 or "try again later"

    // Per client address (an IPv4 address or an IPv6 /64); burst 0: no limit.
    RateLimit register_per_address{10, std::chrono::seconds(60)};
    RateLimit login_per_address{30, std::chrono::seconds(60)};
    RateLimit ticket_per_address{60, std::chrono::seconds(60)};
    RelayRules relay{};  // pairing rules, connect limit per address, back-off, PIN guard
    std::chrono::seconds ticket_lifetime{60};

    ConnectionCapRule connections{};         // open TCP connections, overall and per address
    std::size_t max_hello_bytes = 4 * 1024;  // any message before admission
    std::size_t max_message_bytes = 16 * 1024 * 1024;
    std::size_t max_queue_bytes = 64 * 1024 * 1024;  // a device further behind is disconnected
    // All queues and read buffers of relay connections together; past it the device furthest
    // behind is disconnected. 0: 1 GiB or a quarter of the machine's memory, whichever is less.
    std::size_t memory_budget_bytes = 0;
    std::size_t max_unsent_bytes = 16 * 1024;                // TCP_NOTSENT_LOWAT of relay connections
    std::chrono::milliseconds tls_handshake_timeout{5000};   // accept to the end of the TLS handshake
    std::chrono::milliseconds first_request_timeout{10000};  // accept to the first request
    std::chrono::milliseconds admission_timeout{10000};      // accept (or upgrade) to hello; bounds the two above
    // An HTTPS connection that has not authenticated anything (a login or ticket with a valid
    // token, or a registration) is closed after this many requests or this long after accept.
    unsigned unauthenticated_requests = 4;
    std::chrono::milliseconds unauthenticated_time{20000};
    std::chrono::milliseconds idle_timeout{60000};  // silence allowed; a ping goes out at half of it
    std::chrono::milliseconds http_idle_timeout{30000};
    std::chrono::milliseconds sweep_interval{1000};  // expiry of requests, tickets and limits
    std::chrono::milliseconds shutdown_grace{5000};
    // How often cert_file and key_file are checked for a renewal (0: never).
    std::chrono::milliseconds certificate_check_interval{60000};

    // /healthz and /metrics (Prometheus) over plain HTTP on their own address; off when the
    // host is empty. Bind it to loopback or a private network only.
    std::string metrics_host;
    std::uint16_t metrics_port = 0;  // 0: any free port, see Server::metrics_port()

    // redis://[[user]:password@]host[:port][/db]: this server is one node of several that share
    // presence, pairing, tickets and limits through that Redis. Empty: on its own.
    std::string cluster_url;
    std::string node_id;  // the node's name in the cluster; empty: random

    std::shared_ptr<const Clock> clock;  // default: the steady clock
    LogSink log;                         // default: standard error
};

}  // namespace tovrel
