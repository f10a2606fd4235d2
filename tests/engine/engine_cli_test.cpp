// tovrel-engine as a process: JSON lines in, JSON lines out, against a real server that
// TOVREL_SERVICE_HOST names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <utility>

#include "net_test_env.hpp"
#include "test_server.hpp"

namespace tovrel::test {
namespace {

// The program with pipes on stdin, stdout and stderr.
class EngineProcess {
public:
    explicit EngineProcess(std::vector<std::string> args = {}) {
        int in[2], out[2], err[2];
        if (pipe(in) != 0 || pipe(out) != 0 || pipe(err) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            dup2(err[1], 2);
            for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) close(fd);
            std::vector<char*> argv{const_cast<char*>(TOVREL_ENGINE_BIN)};
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(in[0]);
        close(out[1]);
        close(err[1]);
        in_ = in[1];
        out_ = out[0];
        err_ = err[0];
    }
    ~EngineProcess() {
        if (in_ >= 0) close(in_);
        if (pid_ > 0 && !exited_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        close(out_);
        close(err_);
    }
    void send(const std::string& line) {
        const std::string l = line + "\n";
        ASSERT_EQ(write(in_, l.data(), l.size()), static_cast<ssize_t>(l.size()));
    }
    void close_stdin() {
        close(in_);
        in_ = -1;
    }
    // The next stdout line, or "" after the time limit or at the end of the output.
    std::string line(std::chrono::milliseconds limit = 10s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            if (const auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end -
                                                                                    std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char chunk[4096];
            const auto n = read(out_, chunk, sizeof chunk);
            if (n <= 0) return "";
            buf_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Everything left on stdout up to its end.
    std::string rest() {
        std::string s = std::exchange(buf_, {});
        char chunk[4096];
        ssize_t n;
        while ((n = read(out_, chunk, sizeof chunk)) > 0) s.append(chunk, static_cast<std::size_t>(n));
        return s;
    }
    std::string all_stderr() {
        std::string s;
        char chunk[4096];
        ssize_t n;
        while ((n = read(err_, chunk, sizeof chunk)) > 0) s.append(chunk, static_cast<std::size_t>(n));
        return s;
    }
    // Exit status, or -1 if it has not ended within the limit.
    int wait_exit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                exited_ = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(20ms);
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    bool exited_ = false;
    std::string buf_;
};

class EngineCliTest : public ::testing::Test {
protected:
    void SetUp() override {
        env.set("APPDATA", (tls.dir.path() / "appdata").string());
        // No display: the engine still goes online and views (the cases below).
        env.unset("DISPLAY");
        env.unset("TOVREL_PLATFORM");
    }
    TrustedCa tls;
    ScopedEnv env;
};

TEST_F(EngineCliTest, HelpDescribesTheProtocol) {
    EngineProcess p({"--help"});
    EXPECT_EQ(p.wait_exit(5s), 0);
    const std::string text = p.rest();
    for (const char* word : {"connect_to", "answer", "send_input", "get_frame", "\"video\"", "key_frame", "\"view\"",
                             "\"reply\"", "\"error\"", "stdin", "--platform NAME", "TOVREL_PLATFORM"})
        EXPECT_NE(text.find(word), std::string::npos) << word;
}

TEST_F(EngineCliTest, RunsCommandsFromStdinAndPrintsEvents) {
    TestServer server(tls.cert);
    server.config.threads = 1;
    server.start();
    env.set("TOVREL_SERVICE_HOST", server.host());

    EngineProcess p;
    const Json online = Json::parse(p.line());
    ASSERT_EQ(online.value("ev", ""), "online") << online.dump();
    EXPECT_EQ(online["pin"].get<std::string>().size(), 6u);
    EXPECT_TRUE(std::filesystem::exists(tls.dir.path() / "appdata" / "Tovrel" / "credentials.json"));

    p.send("this is not json");
    EXPECT_EQ(p.line(), R"({"reply": null, "error": "not a JSON object"})");
    p.send(R"({"op": "answer"})");
    EXPECT_EQ(p.line(), R"({"reply": "answer", "error": "'ok' must be true or false"})");
    p.send(R"({"op": "get_frame"})");
    EXPECT_EQ(p.line(), R"({"reply": "get_frame", "frame": null})");
    p.send(R"({"op": "fly"})");
    EXPECT_EQ(p.line(), R"({"reply": "fly", "error": "unknown op"})");
    p.send(R"({"op": "connect_to", "target": "nobody", "pin": "123456", "pin_in_clear": "yes"})");
    EXPECT_EQ(p.line(), R"({"reply": "connect_to", "error": "'pin_in_clear' must be true or false"})");
    // Video is the front end's to ask for; a key frame asked for outside a session is nothing.
    p.send(R"({"op": "video", "decode": "yes"})");
    EXPECT_EQ(p.line(), R"({"reply": "video", "error": "'decode' must be true or false"})");
    p.send(R"({"op": "video", "decode": true})");
    EXPECT_EQ(p.line(), R"({"reply": "video"})");
    p.send(R"({"op": "key_frame"})");
    EXPECT_EQ(p.line(), R"({"reply": "key_frame"})");
    for (const char* bad : {R"("w": 0, "h": 540)", R"("w": 960, "h": 8193)", R"("w": -1, "h": 540)",
                            R"("w": 18446744073709551615, "h": 540)", R"("w": 960.5, "h": 540)",
                            R"("w": "960", "h": 540)", R"("w": 960)"}) {
        p.send(std::string(R"({"op": "view", )") + bad + "}");
        EXPECT_EQ(p.line().rfind(R"({"reply": "view", "error": ")", 0), 0u) << bad;
    }
    p.send(R"({"op": "view", "w": 960, "h": 540})");
    EXPECT_EQ(p.line(), R"({"reply": "view"})");

    p.send(R"({"op": "connect_to", "target": "nobody", "pin": "123456"})");
    std::vector<std::string> lines;
    for (int i = 0; i < 4; ++i) lines.push_back(p.line());
    std::sort(lines.begin() + 1, lines.end());  // the reply and the relay's answer may cross
    EXPECT_EQ(lines[0], R"({"ev": "connecting", "peer": "nobody"})");
    EXPECT_EQ(lines[1], write_json(Json{{"ev", "note"}, {"text", "เครื่องปลายทางไม่ออนไลน์"}}));
    EXPECT_EQ(lines[2], R"({"ev": "reset"})");
    EXPECT_EQ(lines[3], R"({"reply": "connect_to"})");

    // Accepting with no request waiting: refused, and the operation fails.
    p.send(R"({"op": "answer", "ok": true})");
    std::string reply;
    for (int i = 0; i < 4 && reply.empty(); ++i)
        if (auto l = p.line(); l.rfind(R"({"reply")", 0) == 0) reply = l;
    EXPECT_EQ(reply, R"({"reply": "answer", "error": "no request is waiting for an answer"})");

    p.close_stdin();
    EXPECT_EQ(p.wait_exit(5s), 0);
}

TEST_F(EngineCliTest, FailedRegistrationExitsWithAMessage) {
    // Nothing listens on the service address: registration gives up after its retries.
    std::uint16_t unused = 0;
    {
        TestServer closed(tls.cert);
        unused = Server(closed.config).port();  // bound, never started, closed again
    }
    env.set("TOVREL_SERVICE_HOST", "127.0.0.1:" + std::to_string(unused));
    EngineProcess p;
    EXPECT_EQ(p.wait_exit(30s), 1);
    EXPECT_NE(p.all_stderr().find("registration failed"), std::string::npos);
    EXPECT_EQ(p.line(1s), "");
}

// A platform that is asked for but cannot be had ends the program at once, before it
// registers, with one line on stderr.
TEST_F(EngineCliTest, APlatformThatCannotBeHadEndsTheProgramBeforeItRegisters) {
    env.set("TOVREL_SERVICE_HOST", "127.0.0.1:1");  // never reached
    const struct {
        const char* name;
        std::vector<std::string> args;
        std::map<std::string, std::string> env;
        int status;
        std::string error;
    } cases[] = {
        {"an unknown name",
         {"--platform", "mir"},
         {},
         2,
         "tovrel-engine: unknown platform 'mir' (this build has: x11, wayland) (see --help)\n"},
        {"an unknown name from the environment",
         {},
         {{"TOVREL_PLATFORM", "mir"}},
         2,
         "tovrel-engine: TOVREL_PLATFORM: unknown platform 'mir' (this build has: x11, wayland) (see --help)\n"},
        {"wayland without a desktop session to ask",
         {"--platform", "wayland"},
         {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}},
         3,
         "tovrel-engine: no remote-desktop service on the session bus (neither GNOME's mutter nor the desktop "
         "portal)\n"},
        {"x11 asked for without a display",
         {"--platform=x11"},
         {},
         3,
         "tovrel-engine: no display: DISPLAY is not set\n"},
        {"x11 from the environment without a display",
         {},
         {{"TOVREL_PLATFORM", "x11"}},
         3,
         "tovrel-engine: no display: DISPLAY is not set\n"},
        {"a display that cannot be opened",
         {},
         {{"DISPLAY", ":4999"}},
         3,
         "tovrel-engine: cannot open display :4999\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv this_case;
        for (const auto& [name, value] : c.env) this_case.set(name, value);
        EngineProcess p(c.args);
        EXPECT_EQ(p.wait_exit(10s), c.status);
        EXPECT_EQ(p.all_stderr(), c.error);
        EXPECT_EQ(p.rest(), "");
        EXPECT_FALSE(std::filesystem::exists(tls.dir.path() / "appdata" / "Tovrel" / "credentials.json"));
    }
}

}  // namespace
}  // namespace tovrel::test
