#pragma once
// A TCP proxy on loopback that carries every connection through a slow link. Each
// direction passes at its own rate through a small link buffer, and the proxy's sockets
// keep small kernel buffers, so the link behaves like a narrow access line with a modest
// router queue: a sender that outruns it is held back by TCP, not buffered for minutes.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>

namespace tovrel::test {

struct LinkShape {
    double down_bits_per_s = 0;             // toward the client that connected to the proxy; 0: unlimited
    double up_bits_per_s = 0;               // toward the server; 0: unlimited
    std::size_t link_buffer = 32 * 1024;    // bytes held in the proxy per direction
    std::size_t socket_buffer = 32 * 1024;  // SO_RCVBUF / SO_SNDBUF of the proxy's sockets
};

class ThrottleProxy {
public:
    // Listens on 127.0.0.1 (any free port) and connects each client to 127.0.0.1:upstream_port.
    ThrottleProxy(int upstream_port, LinkShape shape);
    ~ThrottleProxy();
    ThrottleProxy(const ThrottleProxy&) = delete;
    ThrottleProxy& operator=(const ThrottleProxy&) = delete;

    int port() const { return port_; }
    // Changes the rates of the link from now on (for tests that vary the link).
    void set_rates(double down_bits_per_s, double up_bits_per_s);
    std::uint64_t bytes_down() const { return bytes_down_; }
    std::uint64_t bytes_up() const { return bytes_up_; }
    std::size_t connections() const { return connections_; }

private:
    void run();

    int upstream_port_;
    LinkShape shape_;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    int port_ = 0;
    std::atomic<double> down_rate_;
    std::atomic<double> up_rate_;
    std::atomic<std::uint64_t> bytes_down_{0};
    std::atomic<std::uint64_t> bytes_up_{0};
    std::atomic<std::size_t> connections_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace tovrel::test
