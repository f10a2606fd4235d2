/*
 * Carries a thread's clockid_t as an integer, so that another thread can read its CPU time later.
 */
#include "server/app/thread_cpu.hpp"

#include <pthread.h>
#include <time.h>

namespace tovrel {

std::optional<std::uintptr_t> thread_cpu_clock(std::thread& thread) {
    clockid_t id{};
    if (pthread_getcpuclockid(thread.native_handle(), &id) != 0) return std::nullopt;
    return static_cast<std::uintptr_t>(id);
}

std::optional<double> thread_cpu_seconds(std::uintptr_t clock) {
    timespec t{};
    // A clock that can no longer be read gives nullopt, not zero.
    if (clock_gettime(static_cast<clockid_t>(clock), &t) != 0) return std::nullopt;
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

}  // namespace tovrel
