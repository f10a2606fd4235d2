/*
 * Runs the server inside the test process. A fixture takes the certificate made once per binary,
 * points the configuration at it and at a fresh folder, and collects the log. start() must come
 * before stop_within(), port() or host(), which go through the server it creates.
 */
#include "test_server.hpp"

#include "server_test.hpp"

#include <future>
#include <thread>

#include <algorithm>

namespace tovrel::test {

const Certificates& certificates() {
    struct Made {
        // Declaration order matters: each member is initialised from the one above it, and the
        // folder is removed last at exit.
        TempDir dir;
        TestCa ca{dir.path()};
        Certificates certificates{ca.ca_file(), ca.issue()};
    };
    static const Made made;
    return made.certificates;
}

LogSink LogLines::sink() const {
    // The sink shares ownership of the lines, so a server left running by stop_within() can still
    // log after this object is gone.
    return [shared = shared_](std::string_view line) {
        std::lock_guard lock(shared->mutex);
        shared->lines.emplace_back(line);
    };
}

std::vector<std::string> LogLines::lines() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->lines;
}

long LogLines::count(std::string_view part) const {
    std::lock_guard lock(shared_->mutex);
    return std::count_if(shared_->lines.begin(), shared_->lines.end(),
                         [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

TestServer::TestServer() : TestServer(certificates().server) {}

TestServer::TestServer(const ServerCert& cert) {
    config.cert_file = cert.cert;
    config.key_file = cert.key;
    config.db_file = dir.path() / "devices.db";
    config.log = log.sink();
}

Server& TestServer::start() {
    server = std::make_unique<Server>(config);
    server->start();
    return *server;
}

bool TestServer::stop_within(std::chrono::seconds limit) {
    server->stop();
    // Shared with the thread, which may set the promise long after a time-out has returned from
    // here.
    auto ended = std::make_shared<std::promise<void>>();
    auto waited = ended->get_future();
    std::thread([s = server.get(), ended] {
        s->wait();
        ended->set_value();
    }).detach();
    if (waited.wait_for(limit) == std::future_status::ready) return true;
    (void)server.release();  // left to the thread above: destroying a server that has not stopped would hang
    return false;
}

void InProcessServerTest::start(unsigned client_threads) {
    TestServer::start();
    context = std::make_unique<ClientContext>(certificates().ca_file, client_threads);
    https = std::make_unique<HttpsClient>(*context, "127.0.0.1", server->port());
}

}  // namespace tovrel::test
