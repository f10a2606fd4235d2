// The PostgreSQL registry beyond the common contract: nodes creating the schema at once, a
// database that is down, hung or restarted, and passwords that never show.
#include "postgres_instance.hpp"
#include "server/registry/postgres_device_registry.hpp"
#include "server/registry/registry_url.hpp"

#include "bounded_wait.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <latch>
#include <thread>

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using test::get_within;
using test::PostgresInstance;

class PostgresRegistry : public testing::Test {
protected:
    void SetUp() override {
        if (!PostgresInstance::programs())
            GTEST_SKIP() << "PostgreSQL's server programs (initdb, postgres) are not installed";
        pg = std::make_unique<PostgresInstance>();
        url = pg->create_database("devices");
    }

    // The call's outcome within `limit`: "ok", "unavailable: …" or "error: …".
    template <class F>
    static std::string outcome_within(F call, std::chrono::milliseconds limit, const std::string& what) {
        return get_within(std::async(std::launch::async,
                                     [call]() -> std::string {
                                         try {
                                             call();
                                             return "ok";
                                         } catch (const RegistryUnavailable& e) {
                                             return std::string("unavailable: ") + e.what();
                                         } catch (const std::exception& e) {
                                             return std::string("error: ") + e.what();
                                         }
                                     }),
                          limit, what);
    }

    std::unique_ptr<PostgresInstance> pg;
    std::string url;
};

TEST_F(PostgresRegistry, NodesStartingAtOnceCreateTheSchemaOnce) {
    constexpr int nodes = 6;
    std::latch go(nodes);
    std::vector<std::future<std::string>> opened;
    for (int i = 0; i < nodes; ++i) {
        opened.push_back(std::async(std::launch::async, [&]() -> std::string {
            go.arrive_and_wait();
            try {
                PostgresDeviceRegistry node(url);
                node.register_device("pc", "linux");
                return "ok";
            } catch (const std::exception& e) {
                return e.what();
            }
        }));
    }
    for (auto& f : opened) EXPECT_EQ(get_within(std::move(f), 30s, "a node opening the registry"), "ok");
    const auto versions = pg->query("devices", "SELECT version FROM schema_version");
    ASSERT_EQ(versions.size(), 1u);
    EXPECT_EQ(versions[0][0], std::to_string(PostgresDeviceRegistry::schema_version));
    EXPECT_EQ(pg->query("devices", "SELECT count(*) FROM devices")[0][0], std::to_string(nodes));
}

TEST_F(PostgresRegistry, OlderSchemaIsMigratedOnOpen) {
    // What a database holds before the first start: a version table, no devices yet.
    pg->query("devices", "CREATE TABLE schema_version (version integer NOT NULL)");
    pg->query("devices", "INSERT INTO schema_version VALUES (0)");
    PostgresDeviceRegistry reg(url);
    EXPECT_EQ(pg->query("devices", "SELECT version FROM schema_version")[0][0],
              std::to_string(PostgresDeviceRegistry::schema_version));
    auto r = reg.register_device("pc", "linux");
    EXPECT_TRUE(reg.verify(r.device_id, r.token));
}

// Down: every call fails at once with RegistryUnavailable; back up: the same registry goes
// on, its dead pooled connections replaced without a restart.
TEST_F(PostgresRegistry, StoppedDatabaseFailsQuicklyAndRestartedOneIsUsedAgain) {
    PostgresDeviceRegistry reg(url);
    const auto before = reg.register_device("pc", "linux");
    ASSERT_TRUE(reg.verify(before.device_id, before.token));

    pg->stop();
    const std::pair<const char*, std::function<void()>> calls[] = {
        {"register", [&] { reg.register_device("pc", "linux"); }},
        {"verify", [&] { reg.verify(before.device_id, before.token); }},
        {"find", [&] { reg.find(before.device_id); }},
        {"count", [&] { reg.count(); }},
    };
    for (const auto& [name, call] : calls) {
        const std::string outcome = outcome_within(call, 10s, std::string(name) + " with the database stopped");
        EXPECT_TRUE(outcome.starts_with("unavailable: device database unavailable")) << name << ": " << outcome;
    }

    pg->start();
    EXPECT_TRUE(reg.verify(before.device_id, before.token));
    const auto after = reg.register_device("pc", "linux");
    EXPECT_TRUE(reg.verify(after.device_id, after.token));
    EXPECT_EQ(reg.count(), 2);
}

// A restart between two calls is not seen at all: every pooled connection is dead, the
// first call finds one, drops them all and succeeds on a new one.
TEST_F(PostgresRegistry, RestartBetweenCallsGoesUnnoticed) {
    PostgresDeviceRegistry::Options options;
    options.connections = 3;
    PostgresDeviceRegistry reg(url, options);
    std::vector<Registration> made(6);
    {
        std::vector<std::thread> callers;  // at once, so that the pool opens all three
        for (auto& r : made) callers.emplace_back([&] { r = reg.register_device("pc", "linux"); });
        for (auto& t : callers) t.join();
    }
    pg->stop();
    pg->start();
    for (const auto& r : made) {
        const std::string outcome = outcome_within(
            [&] {
                if (!reg.verify(r.device_id, r.token)) throw std::runtime_error("refused");
            },
            10s, "verify after a restart");
        EXPECT_EQ(outcome, "ok");
    }
}

TEST_F(PostgresRegistry, HungDatabaseEndsTheCallAtItsDeadline) {
    PostgresDeviceRegistry::Options options;
    options.timeouts.connect = 1s;
    options.timeouts.statement = 1s;
    PostgresDeviceRegistry reg(url, options);
    const auto r = reg.register_device("pc", "linux");

    pg->pause();
    const std::string outcome = outcome_within([&] { reg.verify(r.device_id, r.token); }, 10s,
                                               "verify with the database frozen");
    pg->resume();
    EXPECT_TRUE(outcome.starts_with("unavailable: ")) << outcome;
    EXPECT_TRUE(reg.verify(r.device_id, r.token));
}

// A listener that takes the connection and never says a word.
TEST_F(PostgresRegistry, SilentServerIsGivenUpAtTheConnectDeadline) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 8), 0);
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string silent = "postgres://tovrel:hunter2@127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/x";
    PostgresDeviceRegistry::Options options;
    options.timeouts.connect = 1s;
    const std::string outcome = outcome_within([&] { PostgresDeviceRegistry reg(silent, options); }, 10s,
                                               "opening on a silent server");
    close(fd);
    EXPECT_TRUE(outcome.starts_with("error: cannot open the device database postgres://tovrel@127.0.0.1:")) << outcome;
    EXPECT_EQ(outcome.find("hunter2"), std::string::npos) << outcome;
}

TEST_F(PostgresRegistry, ErrorsAtOpenNameTheDatabaseWithoutItsPassword) {
    const std::string wrong_db = pg->url("no_such_database", "s3cret-pw");
    const std::string closed_port = "postgresql://tovrel:s3cret-pw@127.0.0.1:1/devices?connect_timeout=2";
    for (const auto& bad : {wrong_db, closed_port}) {
        try {
            PostgresDeviceRegistry reg(bad);
            ADD_FAILURE() << "opened " << bad;
        } catch (const std::runtime_error& e) {
            const std::string what = e.what();
            EXPECT_NE(what.find(url_without_password(bad)), std::string::npos) << what;
            EXPECT_EQ(what.find("s3cret-pw"), std::string::npos) << what;
        }
    }
}

TEST(RegistryUrl, PasswordsAreRemovedForTheLog) {
    const std::pair<const char*, const char*> cases[] = {
        {"postgres://u:pw@db.example.org:5432/tovrel", "postgres://u@db.example.org:5432/tovrel"},
        {"postgresql://u@db/tovrel?sslmode=verify-full", "postgresql://u@db/tovrel?sslmode=verify-full"},
        {"postgres://u:p@ss/w?rd@db/tovrel", "postgres://u@db/tovrel"},
        {"postgres://db/tovrel?password=pw&sslmode=require", "postgres://db/tovrel?sslmode=require"},
        {"postgres://db/tovrel?sslmode=require&PassWord=pw", "postgres://db/tovrel?sslmode=require"},
        {"postgres://db/tovrel?pass%77ord=pw", "postgres://db/tovrel"},
        {"postgres://:pw@db/tovrel", "postgres://@db/tovrel"},
        {"postgres://", "postgres://"},
        {"host=db password=pw", "(a connection string)"},
        // An '@' in the parameters: what follows it is parameters still.
        {"postgres://db/tovrel?password=s3c@ret&sslmode=require",
         "postgres://(hidden: a password parameter holds an '@')"},
        {"postgres://u:pw@db/t?password=s3c@ret", "postgres://(hidden: a password parameter holds an '@')"},
        {"postgres://db/t?application_name=a@b&password=pw", "postgres://db@b"},
        {"postgres://db:5432/t?application_name=a@b?password=pw", "postgres://db@b"},
        {"postgres://db/t?sslmode=require?password=pw", "postgres://db/t?sslmode=require"},
    };
    for (const auto& [url, shown] : cases) EXPECT_EQ(url_without_password(url), shown) << url;

    EXPECT_EQ(hide_passwords("bad URI \"postgres://u:pw1@h/d?password=pw2\"", "postgres://u:pw1@h/d?password=pw2"),
              "bad URI \"postgres://u:***@h/d?password=***\"");
    // Passwords that overlap are masked as one: no part of either stays.
    const std::string overlapping = "postgres://db/t?password=u:@b&password=ssw@b";
    EXPECT_EQ(hide_passwords(overlapping, overlapping), "postgres://db/t?password=***");
    EXPECT_TRUE(is_postgres_url("postgres://h/d"));
    EXPECT_TRUE(is_postgres_url("postgresql://h/d"));
    EXPECT_FALSE(is_postgres_url("mysql://h/d"));
    EXPECT_FALSE(is_postgres_url("host=h dbname=d"));
}

}  // namespace
}  // namespace tovrel
