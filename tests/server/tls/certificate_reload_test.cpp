// Certificate renewal: the server notices renewed files by itself, serves new connections
// with the new certificate and leaves connected devices alone; a renewal caught half done
// (certificate replaced, key not yet) is refused until the key follows.
#include "relay_test_client.hpp"
#include "server/tls/certificate_store.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"
#include "test_server.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <mutex>
#include <thread>

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// Replaces `to` with `from` in one rename, as a deploy hook does.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // The copy goes to a sibling path in the target's own directory, so the rename stays within
    // one filesystem and swaps the whole file in. A reader polling the target sees the old content
    // or the new, not a partly written file.
    std::filesystem::copy_file(from, to.string() + ".new", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(to.string() + ".new", to);
}

// Polls on the calling thread with 20 ms pauses. The check after the loop counts a condition that
// came true during the last sleep, and it makes even a zero `within` test the condition once.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within = 10s) {
    for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

class CertificateReloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        install(first_ca.issue("first"));
        // The server's threads may call this while the test thread counts lines, hence the mutex
        // here and in `logged`.
        log = [this](std::string_view line) {
            std::lock_guard lock(log_mutex);
            lines.emplace_back(line);
        };
    }

    // Passing false for `key_too` leaves the old key beside the new chain, which is the half-done
    // renewal. Even a full install passes briefly through a mismatch, since the key is renamed
    // before the chain.
    void install(const test::ServerCert& cert, bool key_too = true) {
        if (key_too) replace_file(cert.key, key);
        replace_file(cert.cert, chain);
    }

    // Counts matching lines since the start of the test, each line once however often it contains
    // `part`.
    int logged(std::string_view part) {
        std::lock_guard lock(log_mutex);
        int n = 0;
        for (const auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }

    // Declared first because the initializers of the authorities and paths below use it.
    test::TempDir dir;
    test::TestCa first_ca{dir.path() / "first-ca"};
    test::TestCa second_ca{dir.path() / "second-ca"};
    std::filesystem::path chain = dir.path() / "fullchain.pem";
    std::filesystem::path key = dir.path() / "privkey.pem";
    std::mutex log_mutex;
    std::vector<std::string> lines;
    LogSink log;
};

TEST_F(CertificateReloadTest, AHalfDoneRenewalIsRefusedUntilTheKeyFollows) {
    CertificateStore store(chain, key, log);
    const auto first = store.current();
    EXPECT_FALSE(store.reload_if_changed());  // nothing changed

    const test::ServerCert renewed = second_ca.issue("second");
    install(renewed, false);
    EXPECT_FALSE(store.reload_if_changed());
    EXPECT_EQ(store.current(), first);
    EXPECT_EQ(logged("keeping the previous certificate"), 1);
    EXPECT_FALSE(store.reload_if_changed());  // the same half-done state is not retried
    EXPECT_EQ(logged("keeping the previous certificate"), 1);

    replace_file(renewed.key, key);
    EXPECT_TRUE(store.reload_if_changed());
    EXPECT_NE(store.current(), first);
    // One line from the constructor's load and one from the renewal; the refused attempt added
    // none.
    EXPECT_EQ(logged("loaded the certificate"), 2);

    // A start with files that cannot be used fails outright.
    std::filesystem::remove(key);
    EXPECT_THROW(CertificateStore(chain, key, log), std::runtime_error);
}

TEST_F(CertificateReloadTest, RenewedFilesServeNewConnectionsWhileConnectedDevicesStay) {
    test::TestServer in_process({chain, key});
    ServerConfig& config = in_process.config;
    config.threads = 2;
    config.measure_loops = [] { return std::vector<double>(2, 0.8); };  // both loops in use
    config.certificate_check_interval = 50ms;
    config.log = log;
    Server& server = in_process.start();

    test::ClientContext first(dir.path() / "first-ca" / "ca.pem");
    // Opens a new connection on each call, so the handshake meets whichever certificate the server
    // presents now. A failed handshake throws and counts as not served, as does any status but
    // 200.
    auto served_to = [&](test::ClientContext& trust) {
        try {
            test::HttpsClient https(trust, "127.0.0.1", server.port());
            return https.post("/api/v1/device/login.php", R"({"device_id":"1","token":"x"})").status == 200;
        } catch (const std::exception&) {
            return false;
        }
    };

    // A device online before the renewal, on a kept-alive HTTPS connection as well.
    test::HttpsClient kept(first, "127.0.0.1", server.port());
    const auto device = test::register_device(kept);
    test::RelayTestClient ws(first);
    const auto ticket = test::fetch_ticket(kept, device);
    ws.connect(ticket.relay_url);
    ws.send_text(Json{{"type", "hello"}, {"ticket", ticket.ticket}}.dump());
    // The device must be admitted before the files change, or the checks below would not concern
    // an established connection.
    ASSERT_TRUE(ws.receive_type("ready"));

    // The periodic check may fall between the two renames and refuse the pair; that logs a
    // different line, so the count awaited below is still 2.
    install(second_ca.issue("second"));
    test::ClientContext second(dir.path() / "second-ca" / "ca.pem");
    ASSERT_TRUE(eventually([&] { return logged("loaded the certificate") == 2; })) << "no reload logged";
    EXPECT_TRUE(served_to(second));
    EXPECT_FALSE(served_to(first));

    // A silent reconnect could not pass here, because `first` trusts only the old authority.
    EXPECT_NO_THROW(test::fetch_ticket(kept, device));
    // No such target is online, so the "offline" reply shows a full round trip over the old
    // WebSocket.
    ws.send_text(R"({"type": "connect", "target": "123456789", "pin": "123456"})");
    EXPECT_TRUE(ws.receive_type("offline")) << ws.close_reason();
    EXPECT_FALSE(ws.closed());
}

}  // namespace
}  // namespace tovrel
