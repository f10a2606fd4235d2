// tovrel-server SIGKILLed in the middle of a burst of registrations: the database opens
// cleanly afterwards and every device that got an answer can log in.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <atomic>
#include <mutex>

#include "core/net/service_client.hpp"
#include "fault_env.hpp"
#include "scoped_env.hpp"

namespace tovrel::test {
namespace {

std::string integrity_of(const std::filesystem::path& db) {
    sqlite3* handle = nullptr;
    if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::string why = handle ? sqlite3_errmsg(handle) : "no memory";
        sqlite3_close(handle);
        return "cannot open: " + why;
    }
    std::string result;
    sqlite3_exec(
        handle, "PRAGMA integrity_check",
        [](void* out, int, char** values, char**) {
            *static_cast<std::string*>(out) += values[0] ? values[0] : "null";
            return 0;
        },
        &result, nullptr);
    sqlite3_close(handle);
    return result;
}

TEST(RegisterBurst, EveryAnsweredDeviceSurvivesAKill) {
    TempDir dir;
    TestCa ca(dir.path() / "ca");
    const ServerCert cert = ca.issue();
    ScopedEnv env;
    env.set("SSL_CERT_FILE", ca.ca_file().string());
    env.unset("SSL_CERT_DIR");
    ServerProcess server(dir.path(), cert, any_free_port());
    server.start();

    ServiceConfig config;
    config.host = "127.0.0.1:" + std::to_string(server.port());
    config.profile = RetryProfile{1, 5s, 0ms};
    const ServiceClient client(config);

    std::mutex mu;
    std::vector<std::pair<std::string, std::string>> answered;
    std::atomic<bool> failing{false};
    std::vector<std::thread> senders;
    for (int t = 0; t < 6; ++t)
        senders.emplace_back([&, t] {
            for (int i = 0; i < 2000 && !failing; ++i) {
                try {
                    const Json a = client.api("device/register.php",
                                              Json{{"name", "burst-" + std::to_string(t)}, {"os", "linux"}});
                    std::lock_guard lock(mu);
                    answered.emplace_back(a.at("device_id").get<std::string>(), a.at("token").get<std::string>());
                } catch (const std::exception&) {
                    failing = true;  // the server is gone
                }
            }
        });
    // Kill once registrations are flowing, with requests in flight on every sender.
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        {
            std::lock_guard lock(mu);
            if (answered.size() >= 60) break;
        }
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "waited 30 s for 60 registrations";
        ASSERT_FALSE(failing) << "a registration failed before the kill";
        std::this_thread::sleep_for(5ms);
    }
    server.kill_now();
    for (auto& s : senders) s.join();
    ASSERT_TRUE(failing) << "the burst ended before the kill";

    EXPECT_EQ(integrity_of(server.db()), "ok");
    server.start();
    std::size_t logged_in = 0;
    for (const auto& [id, token] : answered) {
        const Json r = client.api("device/login.php", Json{{"device_id", id}, {"token", token}});
        if (r.value("ok", false))
            ++logged_in;
        else
            ADD_FAILURE() << "device " << id << " got an answer but cannot log in";
    }
    std::printf("registrations answered before the kill: %zu; all of them log in: %s\n", answered.size(),
                logged_in == answered.size() ? "yes" : "no");
}

}  // namespace
}  // namespace tovrel::test
