#include <chrono>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include <gtest/gtest.h>

#include "core/net/service_client.hpp"
#include "core/wire/version.hpp"
#include "fake_service.hpp"
#include "scoped_env.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"

namespace tovrel {
namespace {

using std::chrono::milliseconds;
using test::FakeService;
using test::HttpReply;
using test::HttpRequest;

// A listening socket on loopback that never accepts: connects succeed, nothing answers.
class SilentPort {
public:
    SilentPort() {
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(fd_, 4) != 0)
            throw std::runtime_error("cannot listen");
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentPort() { close(fd_); }
    int port() const { return port_; }

private:
    int fd_;
    int port_;
};

class ServiceClientTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("SSL_CERT_FILE", ca.ca_file().string());
        env.unset("SSL_CERT_DIR");
    }

    // Waits are recorded, never slept.
    ServiceClient client(int port, RetryProfile profile = {3, 5s, 1000ms}, const std::string& host = "localhost") {
        return ServiceClient({.host = host + ":" + std::to_string(port),
                              .profile = profile,
                              .sleep = [this](milliseconds d) { waits.push_back(d); }});
    }

    test::TempDir dir;
    test::TestCa ca{dir.path() / "ca"};
    test::ScopedEnv env;
    std::vector<milliseconds> waits;
};

TEST_F(ServiceClientTest, SendsGetOrPostWithTheFixedHeaders) {
    const auto cert = ca.issue();
    FakeService service(cert.cert, cert.key, [](const HttpRequest& r) {
        return HttpReply{200, R"({"path": ")" + r.target + R"(", "z": 1, "a": [true, null]})"};
    });
    const ServiceClient c = client(service.port());

    const Json got = c.api("relay/wss-ticket.php");
    EXPECT_EQ(write_json(got), R"({"path": "/api/v1/relay/wss-ticket.php", "z": 1, "a": [true, null]})");
    c.api("device/empty", Json::object());

    Json login = Json::object();
    login["device_id"] = "dev-1";
    login["token"] = "tök\"en";
    c.api("device/login.php", login);

    const auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), 3u);
    for (const auto& r : reqs) {
        ASSERT_NE(r.header("Content-Type"), nullptr);
        EXPECT_EQ(*r.header("Content-Type"), "application/json");
        ASSERT_NE(r.header("User-Agent"), nullptr);
        EXPECT_EQ(*r.header("User-Agent"), std::string("Tovrel-Client/") + version);
        ASSERT_NE(r.header("Host"), nullptr);
        EXPECT_EQ(*r.header("Host"), "localhost:" + std::to_string(service.port()));
    }
    for (int i : {0, 1}) {
        EXPECT_EQ(reqs[i].method, "GET");
        EXPECT_EQ(reqs[i].body, "");
        EXPECT_EQ(reqs[i].header("Content-Length"), nullptr);
    }
    EXPECT_EQ(reqs[1].target, "/api/v1/device/empty");
    EXPECT_EQ(reqs[2].method, "POST");
    EXPECT_EQ(reqs[2].target, "/api/v1/device/login.php");
    EXPECT_EQ(reqs[2].body, R"({"device_id": "dev-1", "token": "t\u00f6k\"en"})");
    EXPECT_TRUE(waits.empty());
}

TEST_F(ServiceClientTest, ReachesAnAddressCertifiedByIp) {
    const auto cert = ca.issue("ip", {"127.0.0.1"});
    FakeService service(cert.cert, cert.key, [](const HttpRequest&) { return HttpReply{200, R"({"ok": true})"}; });
    EXPECT_EQ(client(service.port(), {1, 5s, 0ms}, "127.0.0.1").api("device/login.php")["ok"], true);
}

TEST_F(ServiceClientTest, FailedAnswersAreRetriedThenRaised) {
    const auto cert = ca.issue();
    const struct {
        int status;
        std::string body;
        std::string in_message;
    } cases[] = {
        {500, R"({"ok": true, "device_id": "x"})", "HTTP 500"},
        {404, R"({"error": "no such path"})", "HTTP 404"},
        {302, "{}", "HTTP 302"},
        {200, "<html>not json</html>", "not JSON"},
        {200, "", "not JSON"},
        {200, "{\"ok\": \"\xff\"}", "not JSON"},  // not UTF-8
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        waits.clear();
        FakeService service(cert.cert, cert.key, [&](const HttpRequest&) { return HttpReply{c.status, c.body}; });
        try {
            client(service.port()).api("device/login.php", Json::object({{"device_id", "d"}}));
            ADD_FAILURE() << "no exception";
        } catch (const ServiceError& e) {
            EXPECT_NE(std::string(e.what()).find(c.in_message), std::string::npos) << e.what();
            if (c.status != 200) {
                EXPECT_EQ(e.status(), c.status);
            }
        }
        EXPECT_EQ(service.requests().size(), 3u);
        EXPECT_EQ(waits, (std::vector<milliseconds>{1000ms, 2000ms, 3000ms}));
    }
}

TEST_F(ServiceClientTest, WaitsGrowByTheStepAfterEveryFailureAndStopAtSuccess) {
    const auto cert = ca.issue();
    int answered = 0;
    FakeService service(cert.cert, cert.key, [&](const HttpRequest&) {
        return ++answered <= 2 ? HttpReply{503, "{}"} : HttpReply{200, R"({"ticket": "t"})"};
    });
    const ServiceClient c = client(service.port(), {desktop_profile.attempts, 5s, desktop_profile.step});
    EXPECT_EQ(c.api("relay/wss-ticket.php")["ticket"], "t");
    EXPECT_EQ(waits, (std::vector<milliseconds>{1000ms, 2000ms}));

    answered = -100;  // fail from now on
    waits.clear();
    EXPECT_THROW(c.api("relay/wss-ticket.php"), ServiceError);
    EXPECT_EQ(waits, (std::vector<milliseconds>{1000ms, 2000ms, 3000ms, 4000ms}));

    waits.clear();
    EXPECT_THROW(c.api("relay/wss-ticket.php", Json::object(), 2), ServiceError);  // explicit attempts
    EXPECT_EQ(waits, (std::vector<milliseconds>{1000ms, 2000ms}));

    const ServiceClient engine = client(service.port(), {engine_profile.attempts, 5s, engine_profile.step});
    waits.clear();
    EXPECT_THROW(engine.api("relay/wss-ticket.php"), ServiceError);
    EXPECT_EQ(waits, (std::vector<milliseconds>{1500ms, 3000ms, 4500ms}));
}

TEST_F(ServiceClientTest, AnAttemptIsBoundedByTheProfileTimeOut) {
    const auto cert = ca.issue();
    FakeService slow(cert.cert, cert.key, [](const HttpRequest&) { return HttpReply{200, "{}", 5000ms}; });
    SilentPort silent;  // the TLS handshake never completes
    for (int port : {slow.port(), silent.port()}) {
        waits.clear();
        const auto start = std::chrono::steady_clock::now();
        try {
            client(port, {2, 300ms, 10ms}).api("device/login.php");
            ADD_FAILURE() << "no exception";
        } catch (const ServiceError& e) {
            EXPECT_NE(std::string(e.what()).find("300 ms"), std::string::npos) << e.what();
        }
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_GE(took, 600ms);
        EXPECT_LT(took, 3000ms);
        EXPECT_EQ(waits, (std::vector<milliseconds>{10ms, 20ms}));
    }
    EXPECT_EQ(slow.requests().size(), 2u);
}

TEST_F(ServiceClientTest, UntrustedCertificatesAreRefused) {
    const test::TestCa other_ca(dir.path() / "other-ca");
    const auto foreign = other_ca.issue();
    const auto wrong_host = ca.issue("elsewhere", {"elsewhere.example"});
    for (const auto& cert : {foreign, wrong_host}) {
        FakeService service(cert.cert, cert.key, [](const HttpRequest&) { return HttpReply{200, "{}"}; });
        try {
            client(service.port(), {2, 5s, 0ms}).api("device/register.php");
            ADD_FAILURE() << "no exception";
        } catch (const ServiceError& e) {
            EXPECT_NE(std::string(e.what()).find("TLS handshake"), std::string::npos) << e.what();
        }
        service.stop();
        EXPECT_TRUE(service.requests().empty());
        EXPECT_EQ(service.failed_handshakes(), 2);
    }
}

TEST_F(ServiceClientTest, AnUnreachableServiceRaisesAfterItsWaits) {
    int port;
    {
        SilentPort closed;
        port = closed.port();
    }
    try {
        client(port, {2, 5s, 1500ms}).api("device/login.php");
        ADD_FAILURE() << "no exception";
    } catch (const ServiceError& e) {
        EXPECT_NE(std::string(e.what()).find("connect"), std::string::npos) << e.what();
    }
    EXPECT_EQ(waits, (std::vector<milliseconds>{1500ms, 3000ms}));
}

}  // namespace
}  // namespace tovrel
