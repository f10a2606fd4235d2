#pragma once
// Facts about the user and the machine that the client reports or stores under.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tovrel {

// The user's home folder: $HOME when set and non-empty, else the account database.
// Throws std::runtime_error when neither gives one.
std::filesystem::path home_folder();

// The host's node name as uname reports it ("" when unavailable).
std::string node_name();

// An environment variable; nullopt when it is not set (an empty value is a value).
std::optional<std::string> env_var(const char* name);

// The program's arguments as UTF-8 (Windows hands main() the ANSI code page instead).
std::vector<std::string> utf8_arguments(int argc, char** argv);

// The running program's own file. Throws std::runtime_error when it cannot be found.
std::filesystem::path program_path();

// Standard input and output pass bytes unchanged (Windows turns "\n" into "\r\n" otherwise).
void binary_stdio();

}  // namespace tovrel
