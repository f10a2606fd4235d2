#pragma once
// Certificates made at test time with scripts/make-dev-ca.
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#ifndef TOVREL_SOURCE_DIR
#error "TOVREL_SOURCE_DIR must name the source tree"
#endif

namespace tovrel::test {

struct ServerCert {
    std::filesystem::path cert;  // PEM certificate
    std::filesystem::path key;   // PEM private key
};

// A CA in `dir` (made on first use); issue() signs a certificate for the given hosts.
class TestCa {
public:
    explicit TestCa(std::filesystem::path dir) : dir_(std::move(dir)) {}

    ServerCert issue(const std::string& name = "server",
                     const std::vector<std::string>& hosts = {"localhost", "127.0.0.1"}) const {
        std::string cmd = std::string(TOVREL_SOURCE_DIR) + "/scripts/make-dev-ca '" + dir_.string() + "' --name '" +
                          name + "'";
        for (const auto& h : hosts) cmd += " '" + h + "'";
        if (std::system(cmd.c_str()) != 0) throw std::runtime_error("make-dev-ca failed: " + cmd);
        return {dir_ / (name + ".pem"), dir_ / (name + ".key")};
    }
    std::filesystem::path ca_file() const { return dir_ / "ca.pem"; }

private:
    std::filesystem::path dir_;
};

}  // namespace tovrel::test
