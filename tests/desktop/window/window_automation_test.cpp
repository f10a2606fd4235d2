// WebDriver drives a program's main window (automation builds only).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "xvfb.hpp"

namespace tovrel {
namespace {

using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

int free_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
}

// One HTTP/1.1 request on its own connection; returns the JSON body, or throws.
Json http(int port, const std::string& method, const std::string& path, const Json& body = nullptr) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        throw std::runtime_error("connect failed");
    }
    timeval tv{30, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string text = body.is_null() ? "" : body.dump();
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" +
                          "Content-Type: application/json\r\nContent-Length: " + std::to_string(text.size()) +
                          "\r\n\r\n" + text;
    send(s, request.data(), request.size(), MSG_NOSIGNAL);
    std::string response;
    char buffer[4096];
    for (ssize_t n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<size_t>(n));
    close(s);
    auto start = response.find("\r\n\r\n");
    if (start == std::string::npos) throw std::runtime_error("no HTTP response");
    return Json::parse(response.substr(start + 4));
}

class Driver {
public:
    Driver() : port_(free_port()) {
        pid_ = fork();
        if (pid_ == 0) {
            std::string port = "--port=" + std::to_string(port_);
            execlp("WebKitWebDriver", "WebKitWebDriver", port.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            try {
                http(port_, "GET", "/status");
                return;
            } catch (const std::exception&) {
                std::this_thread::sleep_for(100ms);
            }
        }
        throw std::runtime_error("WebKitWebDriver did not start");
    }
    ~Driver() {
        kill(pid_, SIGTERM);
        waitpid(pid_, nullptr, 0);
    }
    int port() const { return port_; }

private:
    int port_;
    pid_t pid_ = -1;
};

std::string element(int port, const std::string& session, const std::string& css) {
    Json found = http(port, "POST", "/session/" + session + "/element", {{"using", "css selector"}, {"value", css}});
    return found.at("value").begin().value().get<std::string>();
}

TEST(WindowAutomation, WebDriverDrivesTheMainWindowAndItsBridge) {
    test::Xvfb xvfb;
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("GSETTINGS_BACKEND", "memory", 0);
    setenv("NO_AT_BRIDGE", "1", 0);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 0);
    Driver driver;
    int port = driver.port();

    Json created = http(port, "POST", "/session",
                        {{"capabilities",
                          {{"alwaysMatch",
                            {{"webkitgtk:browserOptions",
                              {{"binary", TOVREL_AUTOMATION_PROBE}, {"args", Json::array({"--automation"})}}}}}}}});
    ASSERT_TRUE(created["value"].contains("sessionId")) << created.dump();
    std::string session = created["value"]["sessionId"];
    EXPECT_EQ(created["value"]["capabilities"]["browserName"], "Tovrel");

    std::string id = element(port, session, "#myId");
    EXPECT_EQ(http(port, "GET", "/session/" + session + "/element/" + id + "/text")["value"], "สวัสดี");
    http(port, "POST", "/session/" + session + "/element/" + element(port, session, "#b") + "/click", Json::object());
    Json text;
    for (int i = 0; i < 50 && text != "ping:[1]"; ++i) {
        std::this_thread::sleep_for(100ms);
        text = http(port, "GET", "/session/" + session + "/element/" + id + "/text")["value"];
    }
    EXPECT_EQ(text, "ping:[1]");
    // Ending the session closes the main window, and the program with it.
    http(port, "DELETE", "/session/" + session);
}

}  // namespace
}  // namespace tovrel
