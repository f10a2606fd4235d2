// tovrel-server with its devices in PostgreSQL: the service answers 503 while the database
// is down and recovers without a restart; a hung database holds only the calls waiting on
// it, never the relay; the program, started with --registry, serves a client end to end and
// shares its devices with another node on the same database.
#include "core/wire/service_endpoints.hpp"
#include "metrics_scrape.hpp"
#include "postgres_instance.hpp"
#include "relay_test_client.hpp"
#include "temp_dir.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

const std::string password = "pw-never-logged";

std::string api(std::string_view endpoint) { return std::string(endpoints::api_base) + "/" + std::string(endpoint); }

std::string pair_body(const test::DeviceCredentials& d) {
    return Json{{"device_id", d.device_id}, {"token", d.token}}.dump();
}

class PostgresServerTest : public testing::Test {
protected:
    void SetUp() override {
        if (!test::PostgresInstance::programs())
            GTEST_SKIP() << "PostgreSQL's server programs (initdb, postgres) are not installed";
        pg = std::make_unique<test::PostgresInstance>();
        pg->create_database("devices");
        url = pg->url("devices", password);
        context = std::make_unique<test::ClientContext>(test::certificates().ca_file, 1);
    }

    // A node in this process on the same database.
    std::unique_ptr<test::TestServer> start_node(const std::function<void(ServerConfig&)>& adjust = {}) {
        auto node = std::make_unique<test::TestServer>();
        ServerConfig& config = node->config;
        config.registry_url = url;
        config.threads = 2;
        config.measure_loops = [] { return std::vector<double>(2, 0.8); };  // both loops in use
        config.register_per_address = config.login_per_address = config.ticket_per_address = {0, 60s};
        config.unauthenticated_requests = 100;
        config.log = [this](std::string_view line) {
            std::lock_guard lock(log_mutex);
            log += std::string(line) + "\n";
        };
        if (adjust) adjust(config);
        node->start();
        return node;
    }

    // Admitted to the relay with a fresh ticket: what "online" takes.
    void go_online(test::HttpsClient& https, const test::DeviceCredentials& device) { relay_client(https, device); }

    std::unique_ptr<test::RelayTestClient> relay_client(test::HttpsClient& https,
                                                        const test::DeviceCredentials& device) {
        const auto ticket = test::fetch_ticket(https, device);
        auto ws = std::make_unique<test::RelayTestClient>(*context);
        ws->connect(ticket.relay_url);
        ws->send_text(Json{{"type", "hello"}, {"ticket", ticket.ticket}}.dump());
        const auto ready = ws->receive(5s);
        if (!ready) throw std::runtime_error("no answer to hello: " + ws->close_reason());
        EXPECT_EQ(Json::parse(ready->data)["type"], "ready") << ready->data;
        return ws;
    }

    static bool logged_in(test::HttpsClient& https, const test::DeviceCredentials& device) {
        const auto r = https.post(api(endpoints::login), pair_body(device));
        return r.status == 200 && Json::parse(r.body)["ok"] == true;
    }

    std::string log_text() {
        std::lock_guard lock(log_mutex);
        return log;
    }

    test::TempDir dir;
    std::unique_ptr<test::PostgresInstance> pg;
    std::string url;
    std::unique_ptr<test::ClientContext> context;
    std::mutex log_mutex;
    std::string log;
};

TEST_F(PostgresServerTest, ServiceAnswers503WhileTheDatabaseIsDownAndRecoversWithoutARestart) {
    auto node = start_node();
    test::HttpsClient https(*context, "127.0.0.1", node->port());
    const auto device = test::register_device(https);
    ASSERT_TRUE(logged_in(https, device));

    pg->stop();
    const std::pair<std::string, std::string> calls[] = {
        {api(endpoints::register_device), R"({"name":"pc","os":"linux"})"},
        {api(endpoints::login), pair_body(device)},
        {api(endpoints::wss_ticket), pair_body(device)},
    };
    for (const auto& [target, body] : calls) {
        const auto r = https.request("POST", target, body, 10s);  // throws when no answer comes in time
        EXPECT_EQ(r.status, 503) << target << ": " << r.body;
        const Json answer = Json::parse(r.body, nullptr, false);
        ASSERT_TRUE(answer.is_object() && answer["error"].is_string()) << r.body;
        EXPECT_NE(answer["error"].get<std::string>().find("database"), std::string::npos) << r.body;
    }

    pg->start();
    EXPECT_TRUE(logged_in(https, device));
    go_online(https, device);
    const auto later = test::register_device(https);
    EXPECT_TRUE(logged_in(https, later));

    const std::string lines = log_text();
    EXPECT_NE(lines.find("devices kept in PostgreSQL at postgres://tovrel@127.0.0.1:" + std::to_string(pg->port())),
              std::string::npos)
        << lines;
    EXPECT_NE(lines.find("device database unavailable"), std::string::npos) << lines;
    EXPECT_EQ(lines.find(password), std::string::npos) << lines;
}

TEST_F(PostgresServerTest, AHungDatabaseHoldsOnlyItsCallsAndAFullQueueIsAnswered503) {
    auto node = start_node([](ServerConfig& c) {
        c.threads = 1;  // every connection on the one thread that a waiting call would hold
        c.store_threads = 2;
        c.store_queue = 2;
        c.metrics_host = "127.0.0.1";
    });
    auto metrics = [&] { return test::http_get(node->server->metrics_port(), "/metrics"); };
    test::HttpsClient https(*context, "127.0.0.1", node->port());
    const auto viewer = test::register_device(https), sharer = test::register_device(https);
    auto a = relay_client(https, viewer), b = relay_client(https, sharer);
    for (auto* d : {a.get(), b.get()}) d->send_text(R"({"type":"key","pub":"PUB"})");
    a->send_text(Json{{"type", "connect"}, {"target", sharer.device_id}, {"pin", "123456"}}.dump());
    ASSERT_TRUE(b->receive_type("incoming", 5s)) << "no incoming request within 5 s";
    b->send_text(R"({"type":"accept"})");
    ASSERT_TRUE(a->receive_type("accepted", 5s)) << "no accepted within 5 s";

    pg->pause();
    // Two logins held by the workers, two more waiting for them. One at a time: the workers
    // take a call a moment after it is queued, and a queue of two can be full before then.
    std::vector<std::future<int>> held;
    for (long i = 0; i < 4; ++i) {
        held.push_back(std::async(std::launch::async, [&] {
            test::HttpsClient client(*context, "127.0.0.1", node->port());
            return client.request("POST", api(endpoints::login), pair_body(viewer), 60s).status;
        }));
        const long running = std::min(i + 1, 2L), waiting = i + 1 - running;
        for (auto until = std::chrono::steady_clock::now() + 10s;;) {
            const std::string now = metrics();
            if (test::series(now, "tovrel_store_calls_running") == running &&
                test::series(now, "tovrel_store_calls_waiting") == waiting)
                break;
            ASSERT_LT(std::chrono::steady_clock::now(), until) << "login " << i << " not at the workers within 10 s:\n"
                                                               << now;
            std::this_thread::sleep_for(10ms);
        }
    }

    // At once, while the first two logins still hold the workers: their calls end at the
    // database's deadline (6 s), and then the queue would have room again.
    const std::pair<std::string, std::string> refused[] = {
        {api(endpoints::login), pair_body(viewer)},
        {api(endpoints::register_device), R"({"name":"pc","os":"linux"})"},
    };
    for (const auto& [target, body] : refused) {
        test::HttpsClient client(*context, "127.0.0.1", node->port());
        const auto r = client.request("POST", target, body, 3s);  // throws when no answer comes in time
        EXPECT_EQ(r.status, 503) << target << ": " << r.body;
        EXPECT_NE(r.body.find("try again later"), std::string::npos) << r.body;
    }

    for (int i = 0; i < 10; ++i) {
        const std::string frame(32 * 1024, static_cast<char>('a' + i));
        b->send_binary(frame);
        const auto got = a->receive(2s);
        ASSERT_TRUE(got && got->binary) << "frame " << i << " not forwarded within 2 s while the database hangs";
        EXPECT_EQ(got->data, frame);
    }

    for (auto& call : held) {
        ASSERT_EQ(call.wait_for(60s), std::future_status::ready) << "a login held by the hung database for 60 s";
        EXPECT_EQ(call.get(), 503);
    }
    pg->resume();
    EXPECT_TRUE(logged_in(https, viewer));
    const std::string after = metrics();
    EXPECT_EQ(test::series(after, R"(tovrel_unavailable_total{cause="pool_full"})"), 2) << after;
    EXPECT_EQ(test::series(after, R"(tovrel_unavailable_total{cause="registry"})"), 4) << after;
    EXPECT_EQ(test::series(after, R"(tovrel_unavailable_total{cause="cluster"})"), 0) << after;
    EXPECT_EQ(test::series(after, "tovrel_store_calls_waiting"), 0) << after;
    EXPECT_EQ(test::series(after, "tovrel_publish_queue_limit_bytes"), 0) << after;
}

TEST_F(PostgresServerTest, TheProgramWithARegistryServesClientsAndSharesDevicesWithAnotherNode) {
    const auto exe = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "tovrel-server";
    const auto log_file = dir.path() / "server.log";
    const test::ServerCert& cert = test::certificates().server;
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        const int fd = open(log_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        execl(exe.c_str(), exe.c_str(), "--listen", "127.0.0.1:0", "--cert", cert.cert.c_str(), "--key",
              cert.key.c_str(), "--registry", url.c_str(), "--threads", "2", static_cast<char*>(nullptr));
        _exit(127);
    }
    auto program_log = [&] {
        std::ifstream in(log_file);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    };
    std::uint16_t port = 0;
    const std::regex listening("listening on 127\\.0\\.0\\.1:([0-9]+)");
    for (int i = 0; i < 400 && !port; ++i) {
        std::this_thread::sleep_for(25ms);
        const std::string text = program_log();
        if (std::smatch m; std::regex_search(text, m, listening)) port = static_cast<std::uint16_t>(std::stoi(m[1]));
    }
    if (!port) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        FAIL() << "tovrel-server did not listen within 10 s:\n" << program_log();
    }

    test::HttpsClient program(*context, "127.0.0.1", port);
    const auto device = test::register_device(program);
    EXPECT_TRUE(logged_in(program, device));
    go_online(program, device);

    auto node = start_node();
    test::HttpsClient other(*context, "127.0.0.1", node->port());
    EXPECT_TRUE(logged_in(other, device));
    const auto from_other = test::register_device(other);
    EXPECT_TRUE(logged_in(program, from_other));
    go_online(program, from_other);

    kill(pid, SIGTERM);
    int status = -1;
    for (int i = 0; i < 200 && waitpid(pid, &status, WNOHANG) == 0; ++i) std::this_thread::sleep_for(25ms);
    if (status == -1) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        ADD_FAILURE() << "tovrel-server did not stop on SIGTERM";
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    const std::string text = program_log();
    EXPECT_NE(text.find("devices kept in PostgreSQL at postgres://tovrel@127.0.0.1:"), std::string::npos) << text;
    EXPECT_EQ(text.find(password), std::string::npos) << text;
}

}  // namespace
}  // namespace tovrel
