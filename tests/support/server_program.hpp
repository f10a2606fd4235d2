#pragma once
// The tovrel-server program run by a test or a benchmark: started in its own process group,
// its output in a file, ready once it says where it listens; stopped by its process ID.
#include "child_process.hpp"
#include "test_ca.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tovrel::test {

// The tovrel-server built beside the running test or benchmark.
inline std::filesystem::path server_program_path() {
    return std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tovrel-server";
}

// The command line of a server started this way: `program` on any free port on loopback,
// with the certificate and the device database; a test adds its own options.
inline std::vector<std::string> server_command(const ServerCert& cert, const std::filesystem::path& db,
                                               const std::filesystem::path& program = server_program_path()) {
    return {program.string(), "--listen",        "127.0.0.1:0", "--cert",   cert.cert.string(),
            "--key",          cert.key.string(), "--db",        db.string()};
}

class ServerProgram {
public:
    // `argv[0]` is the program, or a wrapper that runs it. Throws with the program's output
    // when it ends or has not said where it listens within `limit`.
    ServerProgram(std::vector<std::string> argv, std::filesystem::path output,
                  std::chrono::milliseconds limit = std::chrono::seconds(10))
        : child_(std::move(argv), {}, std::move(output)) {
        port_ = listening_port(child_, limit);
        if (port_ == 0)
            throw std::runtime_error(std::string(child_.try_wait() ? "tovrel-server ended at start:\n"
                                                                   : "tovrel-server did not say where it listens:\n") +
                                     child_.output());
    }

    std::uint16_t port() const { return port_; }
    pid_t pid() const { return child_.pid(); }
    std::string output() const { return child_.output(); }
    // The exit status once it has ended, else nothing.
    std::optional<int> try_wait() { return child_.try_wait(); }
    // SIGTERM, then SIGKILL if it has not ended within a few seconds.
    void stop() { child_.stop(); }

private:
    ChildProcess child_;
    std::uint16_t port_ = 0;
};

}  // namespace tovrel::test
