#pragma once
// A test never waits without a bound: a result that does not come fails the test with
// what it was waiting for.
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>

namespace tovrel::test {

template <class T>
T get_within(std::future<T> f, std::chrono::milliseconds limit, const std::string& what) {
    if (f.wait_for(limit) != std::future_status::ready)
        throw std::runtime_error("waited " + std::to_string(limit.count()) + " ms for " + what);
    return f.get();
}

}  // namespace tovrel::test
