#pragma once
// tovrel-server as a library: the device service (HTTPS JSON) and the relay
// (WSS) on one TLS port, at the paths in core/wire/service_endpoints.hpp.
#include "server/state/server_config.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace tovrel {

class Server {
public:
    // Opens the database, loads the certificate and binds; serves once started.
    explicit Server(ServerConfig config);
    ~Server();  // stops and waits
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    std::uint16_t port() const;
    const std::string& relay_url() const;

    void start();  // serves on background threads
    void stop();   // graceful: closes connections with a close frame; any thread
    void wait();   // until every thread has ended

    // Loads cert_file and key_file again for new connections; connected devices keep
    // theirs. When they cannot be used, the old certificate stays and the log says why.
    bool reload_certificate();  // any thread; true when the new one is in use

    std::size_t devices_online() const;
    std::uint16_t metrics_port() const;  // 0 when metrics are off
    std::string metrics_text() const;    // what /metrics answers now

private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace tovrel
