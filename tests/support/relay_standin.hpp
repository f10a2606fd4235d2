#pragma once
// A scripted WSS relay on 127.0.0.1 for the relay loop and engine tests: every accepted
// connection runs the test's script on a thread of its own. Sends may come from any thread.
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/base/json.hpp"

namespace tovrel::test {

class StandInConn {
public:
    struct Message {
        bool binary = false;
        std::string data;
    };
    virtual ~StandInConn() = default;
    // The next message; nullopt once the connection is closed or broken. One reader.
    virtual std::optional<Message> read() = 0;
    // The next text message as JSON (binary ones are skipped); nullopt once closed.
    std::optional<Json> read_json();
    virtual void send_text(const std::string& text) = 0;
    void send_json(const Json& v) { send_text(v.dump()); }
    virtual void send_binary(const std::string& data) = 0;
    virtual void close() = 0;  // a proper close frame
    virtual void drop() = 0;   // the TCP connection, without a close frame
    int index = 0;             // 0 for the first connection, then 1, 2, ...
};

class RelayStandIn {
public:
    using Script = std::function<void(const std::shared_ptr<StandInConn>&)>;

    // After the script returns, the connection is read (and pings answered) until the
    // client closes it or the stand-in goes.
    RelayStandIn(const std::filesystem::path& cert, const std::filesystem::path& key, Script script);
    ~RelayStandIn();
    RelayStandIn(const RelayStandIn&) = delete;
    RelayStandIn& operator=(const RelayStandIn&) = delete;

    int port() const { return port_; }
    std::string url() const { return "wss://127.0.0.1:" + std::to_string(port_) + "/relay"; }
    int connections() const { return accepted_.load(); }

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
    int port_ = 0;
    std::atomic<int> accepted_{0};
};

}  // namespace tovrel::test
