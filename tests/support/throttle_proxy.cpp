/*
 * Relays TCP connections between local clients and one upstream port at a set bit rate. A single
 * thread does the work in run(): each round it refills the token budgets, polls the sockets that
 * can make progress, accepts clients, moves bytes and closes finished connections. Bytes go from a
 * socket into a lane's buffer and leave it as tokens allow. Other threads reach the running loop
 * only through atomics and the wake descriptor, so the connection list needs no lock.
 */
#include "throttle_proxy.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrel::test {
namespace {

using Clock = std::chrono::steady_clock;

void set_buffers(int fd, std::size_t bytes) {
    const int n = static_cast<int>(bytes);
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &n, sizeof n);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &n, sizeof n);
    // Nagle's algorithm would hold back small writes and add delays of its own to the token
    // timing.
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

// One direction of a connection: bytes read from `from` wait in `buffer` until the
// link's tokens let them out to `to`.
struct Lane {
    int from = -1, to = -1;
    std::vector<char> buffer;
    // The held bytes are [start, end) in `buffer`, with start <= end <= buffer.size().
    std::size_t start = 0, end = 0;
    double tokens = 0;
    bool source_done = false;  // `from` reached its end; `to` gets a FIN once drained
    bool shut = false;
    std::atomic<std::uint64_t>* sent = nullptr;

    std::size_t held() const { return end - start; }
};

struct Pair {
    int client = -1, server = -1;
    Lane down, up;  // down: server -> client; up: client -> server
    bool dead = false;
};

// Bytes a lane may send after `dt` at `rate` bits per second; unlimited when rate is 0.
void refill(Lane& lane, double rate, double dt, std::size_t burst) {
    if (rate <= 0) {
        lane.tokens = 1e18;
        return;
    }
    // Rates are in bits, tokens in bytes: 8,000,000 bits/s over 2 ms adds 1,000,000 * 0.002 =
    // 2000. The cap also cuts an earlier unlimited budget of 1e18 back to `burst` once a rate is
    // set.
    lane.tokens = std::min(lane.tokens + rate / 8 * dt, static_cast<double>(burst));
}

}  // namespace

ThrottleProxy::ThrottleProxy(int upstream_port, LinkShape shape)
    : upstream_port_(upstream_port), shape_(shape), down_rate_(shape.down_bits_per_s), up_rate_(shape.up_bits_per_s) {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // Accepted sockets inherit the small buffers, so the window is small from the start.
    set_buffers(listen_fd_, shape_.socket_buffer);
    sockaddr_in addr = loopback(0);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_fd_, 64) != 0)
        throw std::runtime_error("throttle proxy: cannot listen");
    socklen_t len = sizeof addr;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // The accept loop in run() ends when accept4() finds no more clients and fails; on a blocking
    // socket it would stall there.
    set_nonblocking(listen_fd_);
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // Started last, since run() uses the descriptors set above.
    thread_ = std::thread([this] { run(); });
}

ThrottleProxy::~ThrottleProxy() {
    // The flag is set before the wake-up, so the loop sees it when poll() returns. The descriptors
    // stay open until the thread has ended.
    stop_ = true;
    const std::uint64_t one = 1;
    (void)!write(wake_fd_, &one, sizeof one);
    thread_.join();
    close(listen_fd_);
    close(wake_fd_);
}

void ThrottleProxy::set_rates(double down_bits_per_s, double up_bits_per_s) {
    // run() loads both rates each round, so connections already open change speed too.
    down_rate_ = down_bits_per_s;
    up_rate_ = up_bits_per_s;
}

void ThrottleProxy::run() {
    std::list<Pair> pairs;
    auto last = Clock::now();
    // Tokens never pile up beyond a few packets: a quiet link does not send a burst later.
    const std::size_t burst = 16 * 1024;

    while (!stop_) {
        const auto now = Clock::now();
        const double dt = std::chrono::duration<double>(now - last).count();
        last = now;

        std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        std::vector<std::pair<Lane*, bool>> roles;  // per fd after the first two: lane, is reader
        bool waiting_for_tokens = false;
        for (auto& p : pairs) {
            for (auto [lane, rate] : {std::pair{&p.down, down_rate_.load()}, std::pair{&p.up, up_rate_.load()}}) {
                refill(*lane, rate, dt, burst);
                if (lane->start > 0) {  // keep the held bytes at the front, room at the back
                    std::memmove(lane->buffer.data(), lane->buffer.data() + lane->start, lane->held());
                    lane->end -= lane->start;
                    lane->start = 0;
                }
                // A full buffer is not polled for reading: unread bytes then fill the kernel's
                // buffers and TCP slows the sender.
                if (!lane->source_done && lane->end < lane->buffer.size()) {
                    fds.push_back({lane->from, POLLIN, 0});
                    roles.emplace_back(lane, true);
                }
                if (lane->held() > 0) {
                    // Less than one token would allow a send of 0 bytes, and asking for POLLOUT on
                    // a writable socket would make poll() return at once, over and over.
                    if (lane->tokens >= 1) {
                        fds.push_back({lane->to, POLLOUT, 0});
                        roles.emplace_back(lane, false);
                    } else {
                        waiting_for_tokens = true;
                    }
                }
            }
        }
        // While a lane waits for tokens, wake often enough to keep the rate smooth.
        poll(fds.data(), fds.size(), waiting_for_tokens ? 2 : 200);

        if (fds[0].revents & POLLIN) {
            for (;;) {
                const int c = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) break;
                const int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                set_buffers(c, shape_.socket_buffer);
                // Sized before connect(), because TCP settles the window scale in the handshake.
                set_buffers(s, shape_.socket_buffer);
                const sockaddr_in up = loopback(upstream_port_);
                // The socket still blocks here, so the result is known when connect() returns. If
                // it fails, the client is closed too and the loop goes on to the next one.
                if (connect(s, reinterpret_cast<const sockaddr*>(&up), sizeof up) != 0) {
                    close(c);
                    close(s);
                    continue;
                }
                set_nonblocking(c);
                set_nonblocking(s);
                // A list keeps its elements in place, so the Lane pointers in `roles` stay valid
                // while pairs are added.
                Pair& p = pairs.emplace_back();
                p.client = c;
                p.server = s;
                p.down.from = s;
                p.down.to = c;
                p.down.buffer.resize(shape_.link_buffer);
                p.down.sent = &bytes_down_;
                p.up.from = c;
                p.up.to = s;
                p.up.buffer.resize(shape_.link_buffer);
                p.up.sent = &bytes_up_;
                ++connections_;
            }
        }

        for (std::size_t i = 2; i < fds.size(); ++i) {
            Lane& lane = *roles[i - 2].first;
            const bool reader = roles[i - 2].second;
            if (fds[i].revents == 0) continue;
            if (reader) {
                const ssize_t n = read(lane.from, lane.buffer.data() + lane.end, lane.buffer.size() - lane.end);
                if (n > 0)
                    lane.end += static_cast<std::size_t>(n);
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    lane.source_done = true;
            } else {
                // Whole bytes only: with 5000 held and 1500.7 tokens at most 1500 go out, and the
                // 0.7 is kept for later rounds.
                const std::size_t allowed = std::min(lane.held(), static_cast<std::size_t>(lane.tokens));
                const ssize_t n = send(lane.to, lane.buffer.data() + lane.start, allowed, MSG_NOSIGNAL);
                if (n > 0) {
                    lane.start += static_cast<std::size_t>(n);
                    lane.tokens -= static_cast<double>(n);
                    *lane.sent += static_cast<std::uint64_t>(n);
                } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
                    // `to` takes no more, so what is held is dropped; the lane, now empty and
                    // finished, is shut below like one that ended normally.
                    lane.source_done = true;
                    lane.start = lane.end = 0;
                }
            }
        }

        for (auto it = pairs.begin(); it != pairs.end();) {
            Pair& p = *it;
            for (Lane* lane : {&p.down, &p.up}) {
                // A half-close: one side may finish sending and still receive the other direction.
                // The sockets are closed only once both lanes are shut.
                if (lane->source_done && lane->held() == 0 && !lane->shut) {
                    shutdown(lane->to, SHUT_WR);
                    lane->shut = true;
                }
            }
            if (p.down.shut && p.up.shut) {
                close(p.client);
                close(p.server);
                it = pairs.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Connections still open when the proxy stops are closed, and bytes held in their lanes are
    // dropped.
    for (auto& p : pairs) {
        close(p.client);
        close(p.server);
    }
}

}  // namespace tovrel::test
