#pragma once
// A relay connection's admission, from the WebSocket upgrade to the hub: hello read a little
// at a time and cut once it grows past its bound, its ticket redeemed and the device put
// online in one call, all by the admission deadline; a connection refused is told why.
#include "server/relay/relay_stream.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel {

class RelaySession;

class Admission {
public:
    explicit Admission(RelaySession& session) : session_(session) {}

    // The device's ID once the hub has admitted it; nothing when the connection was refused,
    // cut or ended.
    net::awaitable<std::optional<std::string>> admit(http::request<http::string_body> request,
                                                     std::chrono::steady_clock::time_point deadline);

private:
    // The first message: whole and within its bound, and the ticket when it is a hello.
    struct Hello {
        bool arrived = false;
        std::optional<std::string> ticket;
    };

    void arm_deadline(std::chrono::steady_clock::time_point deadline);
    net::awaitable<bool> upgrade(http::request<http::string_body> request);
    net::awaitable<Hello> read_hello();
    // The device the ticket was for, redeemed and admitted in one call (with a cluster both
    // wait on Redis); nothing for a ticket not valid. Throws Unavailable.
    net::awaitable<std::optional<std::string>> redeem(std::string ticket);
    // Answers with an error message, then closes with `code`.
    net::awaitable<void> refuse(websocket::close_code code, std::string_view why);

    RelaySession& session_;
    bool admitted_ = false;
    bool late_ = false;  // the admission deadline cut the connection
};

}  // namespace tovrel
