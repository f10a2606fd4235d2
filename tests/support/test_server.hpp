#pragma once
// tovrel-server for the server tests: one CA and server certificate for a whole test binary,
// a server in this process whose log the test reads, and clients that trust the CA.
#include "relay_test_client.hpp"
#include "server/app/server.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"

#include <gtest/gtest.h>

#include <chrono>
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

// A test with tovrel-server in this process: the shared certificate, a device database in the
// test's own folder, the log kept in `log`. The test adjusts `config` before start().
class InProcessServerTest : public ::testing::Test {
protected:
    InProcessServerTest();

    // Starts the server, and a client context (with `client_threads`) and HTTPS client for it.
    void start(unsigned client_threads = 1);

    // Stops the server and waits at most `limit` for its threads; false when they still run
    // (then the server is left running rather than hang the test in its destructor).
    bool stop_within(std::chrono::seconds limit);

    TempDir dir;
    LogLines log;
    ServerConfig config;
    std::unique_ptr<Server> server;
    std::unique_ptr<ClientContext> context;
    std::unique_ptr<HttpsClient> https;
};

}  // namespace tovrel::test
