#pragma once
// Shared pieces of the network tests: a trusted test CA, a ticket service, a recorder.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/json.hpp"
#include "core/net/service_client.hpp"
#include "fake_service.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"

namespace tovrel::test {

using namespace std::chrono_literals;

// A CA that this process trusts, and a certificate for localhost / 127.0.0.1.
struct TrustedCa {
    TempDir dir;
    TestCa ca{dir.path() / "ca"};
    ServerCert cert = ca.issue();
    ScopedEnv env;
    TrustedCa() {
        env.set("SSL_CERT_FILE", ca.ca_file().string());
        env.unset("SSL_CERT_DIR");
    }
};

// A service client for a local service that gives up quickly.
inline std::shared_ptr<ServiceClient> quick_client(int port) {
    ServiceConfig c;
    c.host = "127.0.0.1:" + std::to_string(port);
    c.profile = RetryProfile{1, 5s, 10ms};
    c.sleep = [](std::chrono::milliseconds) {};
    return std::make_shared<ServiceClient>(c);
}

// A device service that hands out tickets for the given relay URL.
inline std::unique_ptr<FakeService> ticket_service(const TrustedCa& tls,
                                                   const std::function<std::string()>& relay_url) {
    return std::make_unique<FakeService>(tls.cert.cert, tls.cert.key, [relay_url](const HttpRequest& req) {
        if (req.target != "/api/v1/relay/wss-ticket.php") return HttpReply{404, "{}"};
        return HttpReply{200, Json{{"ticket", "T-1"}, {"relay_url", relay_url()}}.dump()};
    });
}

// Things seen on other threads, with waiting.
template <class T>
class Recorder {
public:
    void add(T v) {
        {
            std::lock_guard lock(mu_);
            items_.push_back(std::move(v));
        }
        cv_.notify_all();
    }
    std::vector<T> items() const {
        std::lock_guard lock(mu_);
        return items_;
    }
    std::size_t size() const {
        std::lock_guard lock(mu_);
        return items_.size();
    }
    // Waits until pred(items) holds; false on time-out.
    bool wait(const std::function<bool(const std::vector<T>&)>& pred, std::chrono::milliseconds limit = 5s) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, limit, [&] { return pred(items_); });
    }
    bool wait_count(std::size_t n, std::chrono::milliseconds limit = 5s) const {
        return wait([n](const std::vector<T>& v) { return v.size() >= n; }, limit);
    }

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<T> items_;
};

}  // namespace tovrel::test
