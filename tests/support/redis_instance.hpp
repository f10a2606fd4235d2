#pragma once
// A private redis-server on a free loopback port, in a temporary folder, keeping nothing
// on disk; stopped by its process ID, and restartable on the same port (empty again).
#include "child_process.hpp"
#include "temp_dir.hpp"

#include <memory>
#include <stdexcept>
#include <string>

namespace tovrel::test {

class RedisInstance {
public:
    RedisInstance() : port_(free_port()) { start(); }

    void start() {
        // A node's subscription may hold frames for a moment: room for bursts, as an
        // operator must set it too.
        child_ = std::make_unique<ChildProcess>(
            std::vector<std::string>{"redis-server", "--port", std::to_string(port_), "--bind", "127.0.0.1", "--save",
                                     "", "--appendonly", "no", "--dir", dir_.path().string(),
                                     "--client-output-buffer-limit", "pubsub 256mb 64mb 60"},
            std::map<std::string, std::string>{}, dir_.path() / ("redis-" + std::to_string(++starts_) + ".log"));
        for (int i = 0; i < 200; ++i) {
            if (answers_ping()) return;
            if (child_->try_wait()) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
        throw std::runtime_error("redis-server did not answer PING within 5 s: " + child_->output());
    }
    void stop() {
        resume();
        child_.reset();
    }
    // Freezes the server (SIGSTOP), as a hung machine would: connections open, no answer.
    void pause() {
        if (child_ && !paused_) paused_ = ::kill(child_->pid(), SIGSTOP) == 0;
    }
    void resume() {
        if (child_ && paused_) ::kill(child_->pid(), SIGCONT);
        paused_ = false;
    }
    void kill_now() {
        if (child_) ::kill(child_->pid(), SIGKILL);
        child_.reset();
    }
    void restart() {
        stop();
        start();
    }

    int port() const { return port_; }
    pid_t pid() const { return child_ ? child_->pid() : -1; }
    std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

    bool answers_ping() const { return command("PING").starts_with("+PONG"); }

    // One inline command (as redis-cli would send it, e.g. "CLIENT KILL TYPE pubsub"); the
    // start of the reply, or "" when none came within 1 s.
    std::string command(const std::string& line) const {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<std::uint16_t>(port_));
        timeval tv{1, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string reply;
        const std::string request = line + "\r\n";
        if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
            write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
            char buffer[256];
            if (const ssize_t n = read(fd, buffer, sizeof buffer); n > 0)
                reply.assign(buffer, static_cast<std::size_t>(n));
        }
        close(fd);
        return reply;
    }

private:
    TempDir dir_;
    int port_;
    int starts_ = 0;
    bool paused_ = false;
    std::unique_ptr<ChildProcess> child_;
};

}  // namespace tovrel::test
