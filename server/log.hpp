#pragma once
// One line per event. Callers never pass tokens, tickets or PINs.
#include <functional>
#include <string_view>

namespace tovrel {

using LogSink = std::function<void(std::string_view line)>;

// Writes "<UTC time> <line>\n" to standard error in one write, so lines from
// several threads do not interleave.
void log_to_stderr(std::string_view line);

}  // namespace tovrel
