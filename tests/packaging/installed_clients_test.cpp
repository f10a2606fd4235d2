// The installed tovrel and tovrel-engine packages against the installed server: the
// desktop client finds its page through its links and shows its window on a private X
// server; the engine goes online; every program answers --help and --version.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <regex>
#include <sstream>

#include "child_process.hpp"
#include "installed_root.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"
#include "xvfb.hpp"

#ifndef TOVREL_VERSION
#error "TOVREL_VERSION must be the project's version"
#endif

namespace tovrel::test {
namespace {

using namespace std::chrono_literals;

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds within) {
    for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
        if (condition()) return true;
        std::this_thread::sleep_for(100ms);
    }
    return condition();
}

struct Finished {
    int status = -1;
    std::string output;  // stdout and stderr
};

// Runs a program to its end (at most 10 s) with stdin from /dev/null.
Finished run(const std::vector<std::string>& argv, const std::filesystem::path& dir) {
    const auto out = dir / "run.out";
    ChildProcess p(argv, {}, out);
    Finished f;
    if (!eventually([&] { return p.try_wait().has_value(); }, 10s)) {
        f.output = "did not end: " + p.output();
        return f;
    }
    f.status = *p.try_wait();
    f.output = p.output();
    return f;
}

// The installed server, with a certificate for 127.0.0.1 from a test CA.
class InstalledClientsTest : public ::testing::Test {
protected:
    void SetUp() override {
        server = std::make_unique<ChildProcess>(std::vector<std::string>{installed("/usr/bin/tovrel-server").string(),
                                                                         "--listen", "127.0.0.1:0", "--cert",
                                                                         cert.cert.string(), "--key", cert.key.string(),
                                                                         "--db", (dir.path() / "devices.db").string()},
                                                std::map<std::string, std::string>{}, dir.path() / "server.log");
        const auto port = listening_port(*server);
        ASSERT_NE(port, 0) << server->output();
        service = "127.0.0.1:" + std::to_string(port);
    }

    // What a client needs besides the service address: trust in the test CA, its own
    // settings folder, and quiet GTK and WebKit without a session bus.
    std::map<std::string, std::string> client_env() const {
        return {{"SSL_CERT_FILE", ca.ca_file().string()},
                {"SSL_CERT_DIR", ""},
                {"APPDATA", (dir.path() / "appdata").string()},
                {"GSETTINGS_BACKEND", "memory"},
                {"NO_AT_BRIDGE", "1"},
                {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    }

    TempDir dir;
    TestCa ca{dir.path() / "ca"};
    ServerCert cert = ca.issue();
    std::unique_ptr<ChildProcess> server;
    std::string service;  // 127.0.0.1:PORT
};

TEST_F(InstalledClientsTest, EveryProgramAnswersHelpAndVersion) {
    struct Case {
        const char* program;
        std::vector<std::string> help_mentions;
    };
    const Case cases[] = {
        {"tovrel", {"--service", "TOVREL_SERVICE_HOST", "--platform", "--version"}},
        {"tovrel-engine", {"--service", "TOVREL_SERVICE_HOST", "--platform", "connect_to", "--version"}},
        {"tovrel-server", {"--cert", "--key", "--db", "SIGHUP", "--version"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        const std::string bin = installed(std::string("/usr/bin/") + c.program).string();
        const Finished version = run({bin, "--version"}, dir.path());
        EXPECT_EQ(version.status, 0);
        EXPECT_EQ(version.output, std::string(c.program) + " " + TOVREL_VERSION + "\n");
        const Finished help = run({bin, "--help"}, dir.path());
        EXPECT_EQ(help.status, 0);
        EXPECT_EQ(help.output.rfind("Usage: " + std::string(c.program), 0), 0u) << help.output;
        for (const auto& word : c.help_mentions) EXPECT_NE(help.output.find(word), std::string::npos) << word;
        const Finished wrong = run({bin, "--no-such-option"}, dir.path());
        EXPECT_EQ(wrong.status, 2) << wrong.output;
    }
}

TEST_F(InstalledClientsTest, DesktopClientFindsItsPageAndShowsItsWindow) {
    Xvfb xvfb("1280x800x24");
    auto env = client_env();
    env["DISPLAY"] = xvfb.display();
    env["TOVREL_SERVICE_HOST"] = service;
    ChildProcess client({installed("/usr/bin/tovrel").string()}, env, dir.path() / "tovrel.log");

    const std::string x = "DISPLAY=" + xvfb.display() + " ";
    std::string window;
    ASSERT_TRUE(eventually(
        [&] {
            const std::string found = run_command(x + "xdotool search --onlyvisible --name '^Tovrel$' 2>/dev/null");
            window = found.substr(0, found.find('\n'));
            return !window.empty() || client.try_wait().has_value();
        },
        30s))
        << client.output();
    ASSERT_FALSE(window.empty()) << "the program ended: " << client.output();

    // The page is drawn once the window holds more than a background: text in many shades.
    const auto shot = dir.path() / "window.png";
    int colours = 0;
    EXPECT_TRUE(eventually(
        [&] {
            run_command(x + "import -window " + window + " " + shot.string());
            const std::string count = run_command("convert " + shot.string() + " -format %k info: 2>/dev/null");
            colours = count.empty() ? 0 : std::atoi(count.c_str());
            return colours > 100;
        },
        20s))
        << colours << " colours in the window; " << client.output();
    EXPECT_EQ(run_command(x + "xdotool getwindowgeometry " + window + " | grep Geometry"), "  Geometry: 440x660\n");
    EXPECT_NE(server->output().find("registered"), std::string::npos) << server->output();
}

// tovrel-engine with a pipe on its standard input and its output in a file.
class Engine {
public:
    Engine(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
           std::filesystem::path out)
        : out_(std::move(out)) {
        int in[2];
        if (pipe(in) != 0) throw std::runtime_error("pipe failed");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            close(in[0]);
            close(in[1]);
            const int fd = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            dup2(fd, 1);
            dup2(fd, 2);
            for (const auto& [k, v] : env) v.empty() ? unsetenv(k.c_str()) : setenv(k.c_str(), v.c_str(), 1);
            const std::string bin = installed("/usr/bin/tovrel-engine").string();
            std::vector<char*> argv{const_cast<char*>(bin.c_str())};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            execv(bin.c_str(), argv.data());
            _exit(127);
        }
        close(in[0]);
        in_ = in[1];
    }
    ~Engine() {
        end_input();
        if (!wait_exit(5s)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    void send(const std::string& line) {
        const std::string l = line + "\n";
        if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) throw std::runtime_error("write failed");
    }
    void end_input() {
        if (in_ >= 0) close(in_);
        in_ = -1;
    }
    bool wait_exit(std::chrono::milliseconds within) {
        return exited_ || (exited_ = eventually([&] { return waitpid(pid_, nullptr, WNOHANG) == pid_; }, within));
    }
    std::string output() const { return run_command("cat " + out_.string()); }
    // The first output line containing `part`, within the time limit, or "".
    std::string line_with(const std::string& part, std::chrono::milliseconds within = 20s) const {
        std::string found;
        eventually(
            [&] {
                std::istringstream lines(output());
                for (std::string l; std::getline(lines, l);)
                    if (l.find(part) != std::string::npos) return !(found = l).empty();
                return false;
            },
            within);
        return found;
    }

private:
    std::filesystem::path out_;
    pid_t pid_ = -1;
    int in_ = -1;
    bool exited_ = false;
};

TEST_F(InstalledClientsTest, EngineGoesOnlineAtTheServiceItIsGiven) {
    // The option wins over the environment, which names a port where nothing listens.
    auto env = client_env();
    env["TOVREL_SERVICE_HOST"] = "127.0.0.1:" + std::to_string(free_port());
    Engine engine({"--service", service}, env, dir.path() / "engine.out");
    EXPECT_NE(engine.line_with(R"({"ev": "online")"), "") << engine.output();
    engine.end_input();
    EXPECT_TRUE(engine.wait_exit(10s)) << "end of input did not end the engine";
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "appdata" / "Tovrel" / "credentials.json"));
}

// The README's example script, run with the installed engine, gets a picture of the
// screen of another installed engine whose user (this test) accepts.
TEST_F(InstalledClientsTest, TheDocumentedScriptSavesARemoteScreen) {
    Xvfb xvfb("1024x768x24");
    auto env = client_env();
    env["DISPLAY"] = xvfb.display();
    env["APPDATA"] = (dir.path() / "shared").string();
    env["TOVREL_SERVICE_HOST"] = service;
    Engine shared({}, env, dir.path() / "shared.out");
    const auto online = nlohmann::json::parse(shared.line_with(R"({"ev": "online")"), nullptr, false);
    ASSERT_TRUE(online.is_object()) << shared.output();

    auto script_env = client_env();
    script_env["TOVREL_SERVICE_HOST"] = service;
    script_env["PATH"] = installed("/usr/bin").string() + ":" + std::getenv("PATH");
    const auto picture = dir.path() / "shot.jpg";
    ChildProcess script({"python3", std::string(TOVREL_SOURCE_DIR) + "/docs/examples/remote-shot.py",
                         online["device_id"].get<std::string>(), online["pin"].get<std::string>(), picture.string()},
                        script_env, dir.path() / "script.out");

    ASSERT_NE(shared.line_with(R"({"ev": "incoming")"), "") << shared.output() << script.output();
    shared.send(R"({"op": "answer", "ok": true})");
    ASSERT_TRUE(eventually([&] { return script.try_wait().has_value(); }, 30s)) << script.output();
    EXPECT_EQ(script.try_wait(), 0) << script.output();
    std::ifstream in(picture, std::ios::binary);
    std::string jpeg((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(jpeg.size(), 1000u);
    EXPECT_EQ(jpeg.substr(0, 3), "\xFF\xD8\xFF");
    EXPECT_NE(shared.line_with(R"({"ev": "reset")", 10s), "") << shared.output();
}

}  // namespace
}  // namespace tovrel::test
