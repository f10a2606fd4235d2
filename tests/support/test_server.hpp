#pragma once
// tovrel-server in this process for tests and benchmarks: one CA and server certificate for a
// whole binary, and a server whose log the test reads.
#include "server/app/server.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::test {

// A CA and a certificate for localhost and 127.0.0.1 signed by it, made on first use and
// kept until the test binary ends (making them runs openssl several times).
struct Certificates {
    std::filesystem::path ca_file;
    ServerCert server;
};
const Certificates& certificates();

// What a server logs, kept for the test to read; any thread may log.
class LogLines {
public:
    LogSink sink() const;
    std::vector<std::string> lines() const;
    long count(std::string_view part) const;  // lines holding `part`
    bool contains(std::string_view part) const { return count(part) > 0; }

private:
    struct Shared {
        mutable std::mutex mutex;
        std::vector<std::string> lines;
    };
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

// For config.measure_loops: every loop busy, so that new connections go to the loops in turn
// (as tests of work across loops need).
inline std::vector<double> loops_in_turn() { return std::vector<double>(256, 0.8); }

// tovrel-server in this process, for tests and benchmarks: the shared certificate (or the one
// given), a device database in a folder of its own, the log kept in `log`. The test adjusts
// `config` before start(); the server is stopped and waited for when this goes.
class TestServer {
public:
    TestServer();
    explicit TestServer(const ServerCert& cert);

    Server& start();

    // Stops the server and waits at most `limit` for its threads; false when they still run
    // (then the server is left running rather than hang the test in its destructor).
    bool stop_within(std::chrono::seconds limit);

    std::uint16_t port() const { return server->port(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }  // for a client's service host

    TempDir dir;
    LogLines log;
    ServerConfig config;
    std::unique_ptr<Server> server;
};

}  // namespace tovrel::test
