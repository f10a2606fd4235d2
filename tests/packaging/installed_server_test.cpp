// The installed tovrel-server package, started from its unit's command line with its
// packaged configuration (edited as an administrator would): it serves the device service
// and the relay, and on SIGHUP it takes a renewed certificate without dropping anyone.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>

#include <regex>

#include "child_process.hpp"
#include "installed_root.hpp"
#include "relay_test_client.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"
#include "unit_command.hpp"

namespace tovrel::test {
namespace {

using Json = nlohmann::json;

Json next_json(RelayTestClient& c) {
    auto m = c.receive(5s);
    if (!m) throw std::runtime_error("nothing received (" + c.close_reason() + ")");
    if (m->binary) throw std::runtime_error("binary received where text was expected");
    return Json::parse(m->data);
}

// Sets NAME=value in an environment file, which must already name it.
void set_option(const std::filesystem::path& file, const std::string& name, const std::string& value) {
    std::ifstream in(file);
    std::stringstream out;
    bool found = false;
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name + "=", 0) == 0) {
            line = name + "=" + value;
            found = true;
        }
        out << line << '\n';
    }
    in.close();
    if (!found) throw std::runtime_error(file.string() + " has no " + name + "= line");
    std::ofstream(file) << out.str();
}

// Replaces `to` by `from` in one rename, as an ACME client's deploy hook does.
void replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::filesystem::copy_file(from, to.string() + ".new", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::rename(to.string() + ".new", to);
}

// tovrel-server as its unit starts it, from a copy of the packaged configuration whose
// certificate paths point at `tls/` in a test folder.
class InstalledServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(dir.path() / "tls");
        std::filesystem::create_directories(dir.path() / "state" / "tovrel-server");
        use_certificate(first_ca, "first");

        const UnitService unit = read_unit_service(installed("lib/systemd/system/tovrel-server.service"));
        ASSERT_EQ(unit.values.count("EnvironmentFile"), 1u);
        EXPECT_EQ(unit.values.at("EnvironmentFile"), "/etc/tovrel/server.conf");
        conf = dir.path() / "server.conf";
        std::filesystem::copy_file(installed(unit.values.at("EnvironmentFile")), conf);
        set_option(conf, "LISTEN", "127.0.0.1:0");
        set_option(conf, "PUBLIC_HOST", "");
        set_option(conf, "CERT", (dir.path() / "tls" / "fullchain.pem").string());
        set_option(conf, "KEY", (dir.path() / "tls" / "privkey.pem").string());

        command = expand_exec(unit.values.at("ExecStart"), read_environment_file(conf),
                              (dir.path() / "state").string());
        ASSERT_FALSE(command.empty());
        EXPECT_EQ(command[0], "/usr/bin/tovrel-server");
        command[0] = installed(command[0]).string();
        EXPECT_EQ(unit.values.at("ExecReload"), "/bin/kill -HUP $MAINPID");
    }

    void use_certificate(const TestCa& ca, const std::string& name) {
        const ServerCert cert = ca.issue(name);
        replace_file(cert.key, dir.path() / "tls" / "privkey.pem");
        replace_file(cert.cert, dir.path() / "tls" / "fullchain.pem");
    }

    void start() {
        server = std::make_unique<ChildProcess>(command, std::map<std::string, std::string>{},
                                                dir.path() / "server.log");
        port = listening_port(*server);
        ASSERT_NE(port, 0) << "the server did not say where it listens: " << server->output();
    }

    // Signals the server and waits until its log has `count` lines containing `what`.
    void reload_and_wait(const std::string& what, int count) {
        ASSERT_EQ(kill(server->pid(), SIGHUP), 0);
        ASSERT_TRUE(eventually([&] { return occurrences(server->output(), what) >= count; }))
            << "no " << count << " x '" << what << "' in the log: " << server->output();
    }

    static int occurrences(const std::string& text, const std::string& part) {
        int n = 0;
        for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
        return n;
    }

    static bool eventually(const std::function<bool()>& condition) {
        for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
            if (condition()) return true;
            std::this_thread::sleep_for(50ms);
        }
        return condition();
    }

    struct Device {
        DeviceCredentials creds;
        std::unique_ptr<RelayTestClient> ws;
    };

    // Registered and admitted through a client that trusts `trust` only.
    Device online(ClientContext& trust) {
        HttpsClient https(trust, "127.0.0.1", port);
        Device d{register_device(https), std::make_unique<RelayTestClient>(trust)};
        const Ticket ticket = fetch_ticket(https, d.creds);
        d.ws->connect(ticket.relay_url);
        d.ws->send_text(Json{{"type", "hello"}, {"ticket", ticket.ticket}}.dump());
        EXPECT_EQ(next_json(*d.ws)["type"], "ready");
        d.ws->send_text(Json{{"type", "key"}, {"pub", "PUB-" + d.creds.device_id}}.dump());
        return d;
    }

    // Whether a client trusting `trust` only gets through the TLS handshake and an answer.
    bool served_to(ClientContext& trust) {
        try {
            HttpsClient https(trust, "127.0.0.1", port);
            return https.post("/api/v1/device/login.php", R"({"device_id":"1","token":"x"})").status == 200;
        } catch (const std::exception&) {
            return false;
        }
    }

    TempDir dir;
    TestCa first_ca{dir.path() / "first-ca"};
    TestCa second_ca{dir.path() / "second-ca"};
    std::filesystem::path conf;
    std::vector<std::string> command;
    std::unique_ptr<ChildProcess> server;
    std::uint16_t port = 0;
};

TEST_F(InstalledServerTest, ServesDevicesWithItsDatabaseInTheStateDirectory) {
    start();
    ClientContext trust(dir.path() / "first-ca" / "ca.pem");
    Device a = online(trust);
    EXPECT_TRUE(std::regex_match(a.creds.device_id, std::regex("[1-9][0-9]{8}")));
    // The relay URL handed out is the listen address while PUBLIC_HOST is empty.
    HttpsClient https(trust, "127.0.0.1", port);
    EXPECT_EQ(fetch_ticket(https, a.creds).relay_url, "wss://127.0.0.1:" + std::to_string(port) + "/relay");
    EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / "state" / "tovrel-server" / "devices.db"));
}

TEST_F(InstalledServerTest, SighupTakesARenewedCertificateAndKeepsSessions) {
    start();
    ClientContext first(dir.path() / "first-ca" / "ca.pem");
    Device a = online(first);
    Device b = online(first);
    a.ws->send_text(Json{{"type", "connect"}, {"target", b.creds.device_id}, {"pin", "123456"}}.dump());
    ASSERT_TRUE(b.ws->receive_type("incoming"));
    b.ws->send_text(R"({"type": "accept"})");
    ASSERT_TRUE(a.ws->receive_type("accepted"));

    // A certificate from another CA, as if renewed; the old one is no longer served.
    use_certificate(second_ca, "second");
    reload_and_wait("loaded the certificate", 2);
    ClientContext second(dir.path() / "second-ca" / "ca.pem");
    EXPECT_TRUE(served_to(second));
    EXPECT_FALSE(served_to(first));
    Device c = online(second);
    EXPECT_FALSE(c.creds.device_id.empty());

    // The session made before goes on over the connections made before.
    a.ws->send_binary("frame after renewal");
    const auto frame = b.ws->receive(5s);
    ASSERT_TRUE(frame.has_value()) << b.ws->close_reason();
    EXPECT_TRUE(frame->binary);
    EXPECT_EQ(frame->data, "frame after renewal");
    b.ws->send_text(R"({"type": "end"})");
    EXPECT_TRUE(a.ws->receive_type("ended"));
    EXPECT_FALSE(a.ws->closed());
    EXPECT_FALSE(b.ws->closed());
}

TEST_F(InstalledServerTest, AnUnusableNewCertificateKeepsTheOldOneAndSaysWhy) {
    start();
    ClientContext first(dir.path() / "first-ca" / "ca.pem");
    Device a = online(first);

    struct Case {
        const char* what;
        std::function<void()> spoil;
        const char* logged;
    };
    const std::filesystem::path tls = dir.path() / "tls";
    const Case cases[] = {
        {"not PEM", [&] { std::ofstream(tls / "fullchain.pem") << "not a certificate\n"; }, "fullchain.pem"},
        {"key of another certificate",
         [&] {
             const ServerCert other = second_ca.issue("other");
             replace_file(other.key, tls / "privkey.pem");
             replace_file(first_ca.issue("first").cert, tls / "fullchain.pem");
         },
         "privkey.pem"},
        {"missing key", [&] { std::filesystem::remove(tls / "privkey.pem"); }, "privkey.pem"},
    };
    int failures = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        c.spoil();
        reload_and_wait("keeping the previous certificate", ++failures);
        const std::string log = server->output();
        const std::string last = log.substr(log.rfind("keeping the previous certificate"));
        EXPECT_NE(last.substr(0, last.find('\n')).find(c.logged), std::string::npos) << last;
        EXPECT_TRUE(served_to(first));
    }
    // The device admitted before is still served.
    a.ws->send_text(Json{{"type", "connect"}, {"target", "123456789"}, {"pin", "123456"}}.dump());
    EXPECT_TRUE(a.ws->receive_type("offline").has_value()) << a.ws->close_reason();
}

}  // namespace
}  // namespace tovrel::test
