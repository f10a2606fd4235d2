#include "server/base/log.hpp"

#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace tovrel {

void log_to_stderr(std::string_view line) {
    using namespace std::chrono;
    const auto now = floor<milliseconds>(system_clock::now());
    const auto day = floor<days>(now);
    const year_month_day date{day};
    const hh_mm_ss time{now - day};
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()), static_cast<int>(time.subseconds().count()));
    std::string out = stamp;
    out.append(line);
    out.push_back('\n');
    // One call for the whole line: stderr is unbuffered and locked per call, so lines of
    // several threads never mix.
    std::fwrite(out.data(), 1, out.size(), stderr);
}

void LogFailure::operator()(const std::exception_ptr& e) const {
    if (!e) return;
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        log(what + " failed: " + x.what());
    } catch (...) {
        log(what + " failed");
    }
}

}  // namespace tovrel
