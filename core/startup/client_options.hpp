#pragma once
// The command line and environment shared by tovrel and tovrel-engine.
#include <optional>
#include <string>
#include <vector>

namespace tovrel {

struct ClientOptions {
    std::optional<std::string> service;   // --service HOST[:PORT]
    std::optional<std::string> platform;  // --platform NAME, checked by choose_platform
    bool help = false;
    bool version = false;
    bool automation = false;  // --automation, accepted only where the build allows it
};

// Throws std::invalid_argument with a message for the user.
ClientOptions parse_client_options(const std::vector<std::string>& args, bool automation_allowed = false);

// The device service host: --service, else TOVREL_SERVICE_HOST when set and not empty,
// else the host the program was built for. Throws std::invalid_argument when the chosen
// one is not HOST[:PORT].
std::string choose_service_host(const std::optional<std::string>& option);

// The options paragraph of both programs' --help.
std::string client_options_help();

}  // namespace tovrel
