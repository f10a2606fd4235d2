#pragma once
// The real programs as the fault tests run them: tovrel-server on loopback with a test
// certificate, and tovrel-engine speaking JSON lines on its stdin and stdout.
#include <fcntl.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "core/base/json.hpp"

namespace tovrel::test {

using namespace std::chrono_literals;

// A program with its stdin as a pipe, stdout read line by line on a thread of its own and
// stderr into a file; killed (by its process ID) when the object goes.
class Program {
public:
    Program(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
            const std::filesystem::path& stderr_file) {
        std::vector<std::string> env_text = environment_with(env);

        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
        const int err = open(stderr_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        // Built before fork: the child of a threaded process may only exec.
        std::vector<char*> args, envp;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err, 2);
            execve(args[0], args.data(), envp.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err);
        in_ = in[1];
        reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
    }
    ~Program() {
        kill_now();
        if (in_ >= 0) close(in_);
        reader_.join();
    }
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    pid_t pid() const { return pid_; }
    bool alive() const { return !reaped_; }

    void send(const std::string& line) {
        const std::string l = line + "\n";
        if (in_ < 0 || write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size()))
            throw std::runtime_error("cannot write to the program's stdin");
    }

    // SIGKILL and reap; nothing of the program is left afterwards.
    void kill_now() {
        if (reaped_) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        reaped_ = true;
    }

    // The first line after the cursor that `pred` accepts; the cursor moves past it.
    // Throws, naming `what` and the last lines seen, when none comes within `limit`.
    std::string wait_line(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds limit,
                          const std::string& what) {
        std::unique_lock lock(mu_);
        const auto found = [&] {
            for (; cursor_ < lines_.size(); ++cursor_)
                if (pred(lines_[cursor_])) return true;
            return false;
        };
        if (!cv_.wait_for(lock, limit, found)) {
            std::string tail;
            for (std::size_t i = lines_.size() > 8 ? lines_.size() - 8 : 0; i < lines_.size(); ++i)
                tail += "\n  " + lines_[i];
            throw std::runtime_error("waited " + std::to_string(limit.count()) + " ms for " + what +
                                     "; last lines:" + (tail.empty() ? " none" : tail));
        }
        return lines_[cursor_++];
    }

    std::size_t line_count() const {
        std::lock_guard lock(mu_);
        return lines_.size();
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(mu_);
        return lines_;
    }

private:
    void read_lines(int fd) {
        std::string buf;
        char chunk[65536];
        for (;;) {
            const ssize_t n = read(fd, chunk, sizeof chunk);
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (std::size_t nl; (nl = buf.find('\n', start)) != std::string::npos; start = nl + 1) {
                std::lock_guard lock(mu_);
                lines_.push_back(buf.substr(start, nl - start));
            }
            buf.erase(0, start);
            cv_.notify_all();
        }
        close(fd);
    }

    pid_t pid_ = -1;
    bool reaped_ = false;
    int in_ = -1;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::size_t cursor_ = 0;
    std::thread reader_;
};

// The JSON object on a line, or null when the line is not one.
inline Json json_line(const std::string& line) {
    try {
        return read_json(line);
    } catch (...) {
        return nullptr;
    }
}

// Predicates on engine output lines.
inline std::function<bool(const std::string&)> event(const std::string& ev) {
    return [ev](const std::string& l) {
        const Json j = json_line(l);
        return j.is_object() && j.value("ev", "") == ev;
    };
}
inline std::function<bool(const std::string&)> reply(const std::string& op) {
    return [op](const std::string& l) {
        const Json j = json_line(l);
        return j.is_object() && j.contains("reply") && j["reply"] == op;
    };
}

// Waits until something accepts TCP connections on 127.0.0.1:port.
inline void wait_listening(int port, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(fd);
        if (ok) return;
        if (std::chrono::steady_clock::now() > end)
            throw std::runtime_error("nothing listens on port " + std::to_string(port) + " after " +
                                     std::to_string(limit.count()) + " ms");
        std::this_thread::sleep_for(20ms);
    }
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int any_free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    if (fd >= 0) close(fd);
    if (!bound) throw std::runtime_error("no free TCP port on 127.0.0.1");
    return ntohs(a.sin_port);
}

// Threads and open descriptors of a running process.
struct ProcessCounts {
    std::size_t threads = 0, fds = 0;
    bool operator==(const ProcessCounts&) const = default;
};
inline ProcessCounts counts_of(pid_t pid) {
    namespace fs = std::filesystem;
    const fs::path proc = "/proc/" + std::to_string(pid);
    ProcessCounts c;
    std::error_code ec;
    for (auto it = fs::directory_iterator(proc / "task", ec); !ec && it != fs::directory_iterator(); ++it) ++c.threads;
    for (auto it = fs::directory_iterator(proc / "fd", ec); !ec && it != fs::directory_iterator(); ++it) ++c.fds;
    return c;
}
// Resident memory in KiB.
inline long rss_kib(pid_t pid) {
    std::FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    std::fclose(f);
    return kib;
}

}  // namespace tovrel::test
