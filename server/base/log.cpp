/*
 * Writes time-stamped log lines to standard error and turns an exception that escaped a coroutine
 * into a line for the sink held in LogFailure.
 */
#include "server/base/log.hpp"

#include <chrono>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <string>
#include <unistd.h>

namespace tovrel {

void log_to_stderr(std::string_view line) {
    auto now = std::chrono::system_clock::now();
    std::time_t t = std::chrono::system_clock::to_time_t(now);
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&t, &tm);
    char stamp[96];
    std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    std::string out = stamp;
    out.append(line);
    out.push_back('\n');
    std::size_t done = 0;
    // write may take only part of the line, so the loop sends the rest. On an error the remainder
    // is dropped, not retried.
    while (done < out.size()) {
        ssize_t n = ::write(STDERR_FILENO, out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
}

void LogFailure::operator()(const std::exception_ptr& e) const {
    // Null means that no exception escaped.
    if (!e) return;
    try {
        // What an exception_ptr holds can only be read by rethrowing and catching it.
        std::rethrow_exception(e);
    } catch (const std::exception& x) {
        log(what + " failed: " + x.what());
    } catch (...) {
        log(what + " failed");
    }
}

}  // namespace tovrel
