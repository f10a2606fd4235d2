#pragma once
// The tovrel-server command line.
#include "server/app/server.hpp"

#include <string>
#include <vector>

namespace tovrel {

struct ServerOptions {
    ServerConfig config;
    bool help = false;
    bool version = false;
};

// Throws std::invalid_argument with a message for the user.
ServerOptions parse_server_options(const std::vector<std::string>& args);
std::string server_usage();
std::string server_version();  // "tovrel-server X.Y.Z"

}  // namespace tovrel
