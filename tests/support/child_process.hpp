#pragma once
// Programs started by a test: their own environment, output into a file, stopped (by their
// process ID) when the test ends.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace tovrel::test {

// This process's environment as NAME=value lines, with `changes` replacing or adding entries
// (an empty value removes the variable).
inline std::vector<std::string> environment_with(const std::map<std::string, std::string>& changes) {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        const std::string kv = *e;
        if (const auto eq = kv.find('='); eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (const auto& [k, v] : changes) {
        if (v.empty())
            all.erase(k);
        else
            all[k] = v;
    }
    std::vector<std::string> lines;
    for (const auto& [k, v] : all) lines.push_back(k + "=" + v);
    return lines;
}

class ChildProcess {
public:
    // argv[0] is the program; `env` entries replace or add to this process's environment
    // (an empty value removes the variable).
    ChildProcess(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                 std::filesystem::path output)
        : output_(std::move(output)) {
        std::vector<std::string> env_text = environment_with(env);
        std::vector<char*> envp, args;
        for (auto& s : env_text) envp.push_back(s.data());
        envp.push_back(nullptr);
        for (auto& s : argv) args.push_back(s.data());
        args.push_back(nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, output_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // its own group: children go with it
        posix_spawnattr_setpgroup(&attr, 0);
        const int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), envp.data());
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
    }
    ~ChildProcess() { stop(); }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The exit status once the program has ended (it is then reaped), else nothing.
    std::optional<int> try_wait() {
        if (pid_ <= 0) return status_;
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
        kill(-pid_, SIGKILL);  // whatever it left behind in its group
        pid_ = -1;
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return status_;
    }

    // Ends the program and whatever it started in its own process group.
    void stop() {
        if (pid_ <= 0) return;
        kill(-pid_, SIGTERM);
        bool ended = false;
        for (int i = 0; i < 50 && !ended; ++i) {
            ended = waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        kill(-pid_, SIGKILL);  // stragglers of the group (web processes and the like)
        if (!ended) waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

    std::string output() const {
        std::ifstream in(output_);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

private:
    std::filesystem::path output_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// The port a tovrel-server started on 127.0.0.1 says it listens on; 0 when it has not said so
// within `limit` (or has ended).
inline std::uint16_t listening_port(ChildProcess& server,
                                    std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
    const std::regex listening(R"(listening on 127\.0\.0\.1:(\d+))");
    for (const auto until = std::chrono::steady_clock::now() + limit;;) {
        std::smatch m;
        const std::string log = server.output();
        if (std::regex_search(log, m, listening)) return static_cast<std::uint16_t>(std::stoi(m[1]));
        if (std::chrono::steady_clock::now() >= until || server.try_wait()) return 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A TCP port on 127.0.0.1 that was free a moment ago.
inline int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    const bool bound = fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
    if (fd >= 0) close(fd);
    if (!bound) throw std::runtime_error("no free TCP port on 127.0.0.1");
    return ntohs(addr.sin_port);
}

inline std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer;
    while (std::size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) out.append(buffer.data(), n);
    pclose(pipe);
    return out;
}

}  // namespace tovrel::test
