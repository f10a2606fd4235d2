#pragma once
// A test never waits without a bound: a result that does not come fails the test with
// what it was waiting for.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

namespace tovrel::test {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool under_sanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
inline constexpr bool under_sanitizer = true;
#else
inline constexpr bool under_sanitizer = false;
#endif
#else
inline constexpr bool under_sanitizer = false;
#endif

// A sanitizer build runs several times slower: a bound on how long something may take is
// stretched by this much there (what is bounded stays the same).
inline constexpr int time_scale = under_sanitizer ? 4 : 1;

template <class T>
T get_within(std::future<T> f, std::chrono::milliseconds limit, const std::string& what) {
    if (f.wait_for(limit) != std::future_status::ready)
        throw std::runtime_error("waited " + std::to_string(limit.count()) + " ms for " + what);
    return f.get();
}

}  // namespace tovrel::test
