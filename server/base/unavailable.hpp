#pragma once
// A store the server depends on (Redis of a cluster) cannot answer now: the client gets
// 503 or a clean close and may try again later.
#include <stdexcept>

namespace tovrel {

struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
};

}  // namespace tovrel
