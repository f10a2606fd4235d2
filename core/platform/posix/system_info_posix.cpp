#include "core/platform/system_info.hpp"

#include <cstdlib>
#include <pwd.h>
#include <stdexcept>
#include <system_error>
#include <sys/utsname.h>
#include <unistd.h>
#include <vector>

namespace tovrel {

std::filesystem::path home_folder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr && *found->pw_dir != '\0')
        return found->pw_dir;
    throw std::runtime_error("cannot find the user's home folder");
}

std::string node_name() {
    utsname u{};
    if (::uname(&u) != 0) return {};
    return u.nodename;
}

std::optional<std::string> env_var(const char* name) {
    if (const char* v = std::getenv(name)) return std::string(v);
    return std::nullopt;
}

std::vector<std::string> utf8_arguments(int argc, char** argv) { return {argv, argv + argc}; }

std::filesystem::path program_path() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) throw std::runtime_error("cannot find the program's folder: " + ec.message());
    return exe;
}

void binary_stdio() {}

}  // namespace tovrel
