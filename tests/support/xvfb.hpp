#pragma once
// A private X server for tests that need a real display.
#include <csignal>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tovrel::test {

class Xvfb {
public:
    // geometry like "1920x1080x24"; the display number is chosen by Xvfb itself.
    // `extra` options go last, e.g. {"-extension", "MIT-SHM"} for a server without it.
    explicit Xvfb(const std::string& geometry = "1920x1080x24", const std::vector<std::string>& extra = {}) {
        int fds[2];
        if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ < 0) throw std::runtime_error("fork failed");
        if (pid_ == 0) {
            // Ends with the test process even when that is killed (a timeout), so no
            // server is left behind holding the test's output open.
            prctl(PR_SET_PDEATHSIG, SIGTERM);
            close(fds[0]);
            std::string fd = std::to_string(fds[1]);
            std::vector<std::string> args = {"Xvfb",     "-displayfd", fd,    "-screen",    "0",      geometry,
                                             "-noreset", "-nolisten",  "tcp", "+extension", "MIT-SHM"};
            args.insert(args.end(), extra.begin(), extra.end());
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execvp("Xvfb", argv.data());
            _exit(127);
        }
        close(fds[1]);
        std::string number;
        char c;
        while (read(fds[0], &c, 1) == 1 && c != '\n') number += c;
        close(fds[0]);
        if (number.empty()) {
            stop();
            throw std::runtime_error("Xvfb did not start");
        }
        display_ = ":" + number;
    }
    ~Xvfb() { stop(); }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }
    pid_t pid() const { return pid_; }

private:
    void stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }
    pid_t pid_ = -1;
    std::string display_;
};

}  // namespace tovrel::test
