#pragma once
// Whole lines on the standard output from several threads (events, "share err:", ...).
#include <mutex>
#include <string_view>

namespace tovrel {

// Held while writing to stdout so lines never interleave; hold it around calls that may
// print on their own (the injector) so their lines stay whole too.
std::mutex& stdout_mutex();

// Writes the text and a newline under stdout_mutex(), then flushes.
void print_line(std::string_view line);

}  // namespace tovrel
