#pragma once
// A thread's CPU time, per OS: its POSIX CPU-time clock, or GetThreadTimes on Windows.
#include <cstdint>
#include <optional>
#include <thread>

namespace tovrel {

// What names `thread`'s CPU time while it runs; nullopt when the OS gives none.
std::optional<std::uintptr_t> thread_cpu_clock(std::thread& thread);

// The CPU seconds that thread has used; nullopt once it has ended.
std::optional<double> thread_cpu_seconds(std::uintptr_t clock);

}  // namespace tovrel
