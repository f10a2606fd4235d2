#pragma once
// The tovrel-server command line.
#include "server.hpp"

#include <string>
#include <vector>

namespace tovrel {

struct ServerOptions {
    ServerConfig config;
    bool help = false;
};

// Throws std::invalid_argument with a message for the user.
ServerOptions parse_server_options(const std::vector<std::string>& args);
std::string server_usage();

}  // namespace tovrel
