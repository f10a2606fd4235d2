/*
 * Carries a thread's Windows handle as an integer and adds up its kernel and user time.
 */
#include "server/app/thread_cpu.hpp"

#include <pthread.h>
#include <windows.h>

namespace tovrel {

// The thread's own handle, which winpthreads keeps while the std::thread lives.
std::optional<std::uintptr_t> thread_cpu_clock(std::thread& thread) {
    void* handle = pthread_gethandle(thread.native_handle());
    if (!handle) return std::nullopt;
    return reinterpret_cast<std::uintptr_t>(handle);
}

std::optional<double> thread_cpu_seconds(std::uintptr_t clock) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetThreadTimes(reinterpret_cast<HANDLE>(clock), &created, &exited, &kernel, &user)) return std::nullopt;
    DWORD code = 0;
    // GetThreadTimes also answers for an ended thread whose handle is still open, so the exit code
    // has to tell the two apart.
    if (GetExitCodeThread(reinterpret_cast<HANDLE>(clock), &code) && code != STILL_ACTIVE) return std::nullopt;
    // Widened before the shift, which would otherwise exceed the 32-bit DWORD.
    const auto ticks = [](const FILETIME& f) { return (std::uint64_t(f.dwHighDateTime) << 32) | f.dwLowDateTime; };
    return static_cast<double>(ticks(kernel) + ticks(user)) * 1e-7;  // 100 ns ticks
}

}  // namespace tovrel
