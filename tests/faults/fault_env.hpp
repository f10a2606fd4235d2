#pragma once
// What the fault tests share: a test CA, tovrel-server as a process that can be killed
// and started again on the same database, and tovrel-engine processes trusting the CA.
#include <memory>
#include <string>

#include "programs.hpp"
#include "temp_dir.hpp"
#include "test_ca.hpp"

namespace tovrel::test {

// The port of the device service the engine was built for (its built-in host).
inline int built_in_service_port() {
    const std::string host = TOVREL_SERVICE_HOST;
    const auto colon = host.rfind(':');
    return colon == std::string::npos ? 443 : std::stoi(host.substr(colon + 1));
}

class ServerProcess {
public:
    ServerProcess(const std::filesystem::path& dir, const ServerCert& cert, int port, std::string public_host = "")
        : dir_(dir), cert_(cert), port_(port), public_host_(std::move(public_host)) {}

    void start() {
        std::vector<std::string> argv{TOVREL_SERVER_BIN,
                                      "--listen",
                                      "127.0.0.1:" + std::to_string(port_),
                                      "--cert",
                                      cert_.cert.string(),
                                      "--key",
                                      cert_.key.string(),
                                      "--db",
                                      db().string(),
                                      "--threads",
                                      "2",
                                      "--register-per-minute",
                                      "0",
                                      "--connect-per-minute",
                                      "0",
                                      "--login-per-minute",
                                      "0",
                                      "--ticket-per-minute",
                                      "0"};
        if (!public_host_.empty()) argv.insert(argv.end(), {"--public-host", public_host_});
        program_ = std::make_unique<Program>(argv, std::map<std::string, std::string>{}, dir_ / "server.log");
        wait_listening(port_, 10s);
    }
    void kill_now() { program_.reset(); }
    pid_t pid() const { return program_ ? program_->pid() : -1; }
    std::filesystem::path db() const { return dir_ / "devices.db"; }
    int port() const { return port_; }

private:
    std::filesystem::path dir_;
    ServerCert cert_;
    int port_;
    std::string public_host_;
    std::unique_ptr<Program> program_;
};

// A tovrel-engine with its own settings folder, trusting the test CA.
inline std::unique_ptr<Program> start_engine(const std::filesystem::path& dir, const std::string& name,
                                             const TestCa& ca, const std::string& display) {
    std::filesystem::create_directories(dir / name);
    return std::make_unique<Program>(std::vector<std::string>{TOVREL_ENGINE_BIN},
                                     std::map<std::string, std::string>{{"APPDATA", (dir / name).string()},
                                                                        {"SSL_CERT_FILE", ca.ca_file().string()},
                                                                        {"SSL_CERT_DIR", ""},
                                                                        {"DISPLAY", display}},
                                     dir / (name + ".log"));
}

}  // namespace tovrel::test
