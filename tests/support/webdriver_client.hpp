/*
 * Drives a program through a WebDriver service with JSON over HTTP. The constructor opens a
 * session and keeps its id, which later requests put in their path, and the destructor deletes the
 * session. wait_for() polls through run(), and run() goes through http_json(), which blocks for
 * the whole exchange and throws when no complete HTTP head arrives.
 */
#pragma once
// The few WebDriver calls an end-to-end test needs, over plain HTTP on loopback.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>

#include "core/base/json.hpp"
#include "bounded_wait.hpp"

namespace tovrel::test {

// One request, one answer; the connection is closed after it.
inline Json http_json(int port, const std::string& method, const std::string& path, const Json& body = nullptr) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{30, 0};  // a driver that never answers fails the test instead of hanging it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        throw std::runtime_error("cannot reach the WebDriver on port " + std::to_string(port));
    }
    // A null body, as for DELETE, sends Content-Length 0 and no payload.
    const std::string payload = body.is_null() ? "" : body.dump();
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nConnection: close\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                          std::to_string(payload.size()) + "\r\n\r\n" + payload;
    // write() may take only part of the request. A failed write just ends the loop; whether an
    // answer came is judged below.
    for (std::size_t sent = 0; sent < request.size();) {
        const auto n = write(fd, request.data() + sent, request.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
    std::string answer;
    char buf[8192];
    // Reads until the driver closes the connection, as "Connection: close" asks. A time-out ends
    // the loop too, since read() then returns -1; the 30 seconds apply to each read, not to their
    // sum.
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) answer.append(buf, static_cast<std::size_t>(n));
    close(fd);
    const auto head_end = answer.find("\r\n\r\n");
    if (head_end == std::string::npos) throw std::runtime_error("no HTTP answer from the WebDriver");
    std::string body_text = answer.substr(head_end + 4);
    if (answer.substr(0, head_end).find("chunked") != std::string::npos) {  // de-chunk
        std::string plain;
        // Each chunk is a hex length, CRLF, the data, CRLF; length 0 ends the body. For
        // "5\r\nhello\r\n0\r\n\r\n", eol is 1 and len 5, so "hello" is taken from index 3 and i
        // moves to 1 + 2 + 5 + 2 = 10, the "0".
        for (std::size_t i = 0;;) {
            const auto eol = body_text.find("\r\n", i);
            if (eol == std::string::npos) break;
            const std::size_t len = std::stoul(body_text.substr(i, eol - i), nullptr, 16);
            if (len == 0) break;
            plain += body_text.substr(eol + 2, len);
            i = eol + 2 + len + 2;
        }
        body_text = plain;
    }
    return Json::parse(body_text);
}

class WebDriverSession {
public:
    // Starts the program through the driver listening on `port`, in its automation mode.
    WebDriverSession(int port, const std::string& binary) : port_(port) {
        const Json caps = {
            {"capabilities",
             {{"alwaysMatch",
               {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", Json::array({"--automation"})}}}}}}}};
        Json answer;
        // Up to 100 tries with 100 ms between them: about 10 seconds when connections are refused
        // at once.
        for (int i = 0; i < 100; ++i) {  // the driver may still be starting
            try {
                answer = http_json(port_, "POST", "/session", caps);
                break;
            } catch (const std::runtime_error&) {
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        }
        const Json& value = answer.at("value");
        // A driver that refuses still answers with a `value`, but without a session id; the error
        // carries the whole answer.
        if (!value.contains("sessionId")) throw std::runtime_error("no WebDriver session: " + answer.dump());
        id_ = value.at("sessionId").get<std::string>();
    }
    ~WebDriverSession() {
        // An exception leaving a destructor would end the test program, so a driver that is
        // already gone is ignored.
        try {
            http_json(port_, "DELETE", "/session/" + id_);
        } catch (...) {
        }
    }
    WebDriverSession(const WebDriverSession&) = delete;
    WebDriverSession& operator=(const WebDriverSession&) = delete;

    // Runs a script in the main page; its return value.
    Json run(const std::string& script, Json args = Json::array()) {
        const Json answer = http_json(port_, "POST", "/session/" + id_ + "/execute/sync",
                                      Json{{"script", script}, {"args", std::move(args)}});
        const Json& value = answer.at("value");
        // WebDriver reports a failed script as an object with an `error` field, so a script that
        // itself returns such an object counts as failed too.
        if (value.is_object() && value.contains("error")) throw std::runtime_error("script failed: " + value.dump());
        return value;
    }

    // Polls a script until it returns something true-ish; that value, or null on time-out.
    Json wait_for(const std::string& script, std::chrono::milliseconds within = std::chrono::seconds(15) * time_scale) {
        const auto end = std::chrono::steady_clock::now() + within;
        while (std::chrono::steady_clock::now() < end) {
            // A runtime_error counts as "not yet", for instance while the page is loading. Time is
            // checked only before each try, so a slow call can run past `end`.
            try {
                Json v = run(script);
                if (truthy(&v)) return v;
            } catch (const std::runtime_error&) {
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return nullptr;
    }

private:
    int port_;
    std::string id_;
};

}  // namespace tovrel::test
