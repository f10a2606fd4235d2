#include "core/base/stdout_lines.hpp"

#include <cstdio>
#include <string>

namespace tovrel {

std::mutex& stdout_mutex() {
    static std::mutex m;
    return m;
}

void print_line(std::string_view line) {
    std::string whole(line);
    whole += '\n';
    std::lock_guard lock(stdout_mutex());
    std::fwrite(whole.data(), 1, whole.size(), stdout);
    std::fflush(stdout);
}

}  // namespace tovrel
