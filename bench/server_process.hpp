#pragma once
// tovrel-server (or another relay in its place) run by a benchmark: started as the tests
// start it, and what a benchmark reads of it from /proc and from its log.
#include "server_program.hpp"

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tovrel::bench {

// A field of /proc/PID/status in KiB (VmRSS:, VmHWM:); -1 when it cannot be read.
inline long status_kib(pid_t pid, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::strlen(field)));
    return -1;
}

// User plus system CPU seconds of a process so far (0 once it is gone); `kernel` gets the system part.
inline double cpu_seconds(pid_t pid, double* kernel = nullptr) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string s((std::istreambuf_iterator<char>(in)), {});
    unsigned long long utime = 0, stime = 0;
    if (const auto end_of_name = s.rfind(')'); end_of_name != std::string::npos && end_of_name + 2 < s.size()) {
        std::istringstream fields(s.substr(end_of_name + 2));
        std::string f;
        for (int i = 3; i <= 15 && fields >> f; ++i) {
            if (i == 14) utime = std::stoull(f);
            if (i == 15) stime = std::stoull(f);
        }
    }
    const double tick = double(sysconf(_SC_CLK_TCK));
    if (kernel) *kernel = double(stime) / tick;
    return double(utime + stime) / tick;
}

class ServerProcess {
public:
    // `argv[0]` is the server, or a wrapper that runs it; its output goes to `log`.
    ServerProcess(std::vector<std::string> argv, std::filesystem::path log)
        : program_(std::move(argv), std::move(log), std::chrono::seconds(60)) {}

    std::uint16_t port() const { return program_.port(); }
    pid_t pid() const { return program_.pid(); }
    long rss_kib() const { return status_kib(pid(), "VmRSS:"); }
    long peak_kib() const { return status_kib(pid(), "VmHWM:"); }
    double cpu_seconds(double* kernel = nullptr) const { return bench::cpu_seconds(pid(), kernel); }
    long log_lines_with(const std::string& part) const {
        std::istringstream in(program_.output());
        long n = 0;
        for (std::string line; std::getline(in, line);) n += line.find(part) != std::string::npos;
        return n;
    }

private:
    test::ServerProgram program_;
};

}  // namespace tovrel::bench
