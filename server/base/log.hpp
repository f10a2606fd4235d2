#pragma once
// One line per event. Callers never pass tokens, tickets or PINs.
#include <exception>
#include <functional>
#include <string>
#include <string_view>

namespace tovrel {

using LogSink = std::function<void(std::string_view line)>;

// Writes "<UTC time> <line>\n" to standard error in one write, so lines from
// several threads do not interleave.
void log_to_stderr(std::string_view line);

// Completion of a spawned coroutine: logs "<what> failed: <error>" when one escaped it
// (a detached completion would swallow it).
struct LogFailure {
    LogSink log;
    std::string what;
    void operator()(const std::exception_ptr& e) const;
};

}  // namespace tovrel
