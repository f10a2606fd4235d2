#pragma once
// An in-process device service and relay on loopback, trusted through a test CA.
#include <cstdlib>
#include <memory>
#include <string>

#include "core/base/json.hpp"
#include "core/identity/credentials.hpp"
#include "core/net/service_client.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"
#include "test_server.hpp"

namespace tovrel::test {

class LocalRelay {
public:
    LocalRelay() : ca_(dir_.path()), server_(ca_.issue()) {
        // Trust the test CA alone: it replaces the bundle, it does not join it.
        setenv("SSL_CERT_FILE", ca_.ca_file().c_str(), 1);
        unsetenv("SSL_CERT_DIR");
        ServerConfig& config = server_.config;
        config.register_per_address = RateLimit{0, std::chrono::seconds(60)};
        config.login_per_address = config.ticket_per_address = RateLimit{0, std::chrono::seconds(60)};
        config.relay.connect_per_address = RateLimit{0, std::chrono::seconds(60)};
        config.relay.backoff.free_failures = 1000;
        config.threads = 1;
        server_.start();
    }
    ~LocalRelay() {
        server_.server->stop();
        server_.server->wait();
    }

    std::string host() const { return server_.host(); }

    // One attempt per call and no back-off: a test fails fast instead of retrying.
    std::shared_ptr<ServiceClient> service() const {
        ServiceConfig config;
        config.host = host();
        config.profile = RetryProfile{1, std::chrono::seconds(5), std::chrono::milliseconds(0)};
        return std::make_shared<ServiceClient>(config);
    }

    Creds register_device(const std::string& name = "test") const {
        const Json answer = service()->api("device/register.php", Json{{"name", name}, {"os", "linux"}});
        return {answer.at("device_id").get<std::string>(), answer.at("token").get<std::string>()};
    }

    Server& server() { return *server_.server; }
    const std::filesystem::path& dir() const { return dir_.path(); }
    const TestCa& ca() const { return ca_; }

private:
    TempDir dir_;
    TestCa ca_;
    TestServer server_;
};

}  // namespace tovrel::test
