// A --cluster URL from the command line. Checked: anything but redis://… is refused with
// std::invalid_argument and nothing else; an accepted URL has a host, and what the log
// shows of it does not depend on the password and is a URL the parser takes back to the
// same place.
#include "fuzz_check.hpp"
#include "server/cluster/redis_url.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

using namespace tovrel;
using namespace tovrel::cluster;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(fuzz::as_text(data, size));
    RedisEndpoint e;
    try {
        e = parse_redis_url(url);
    } catch (const std::invalid_argument&) {
        return 0;
    }
    FUZZ_CHECK(url.starts_with("redis://"));
    FUZZ_CHECK(!e.host.empty());
    const std::string shown = e.shown();
    RedisEndpoint other = e;
    other.password = e.password.empty() ? "" : "another password";
    FUZZ_CHECK(other.shown() == shown);
    // The shown form, with a password put back, reaches the same server as the same user.
    try {
        const RedisEndpoint again = parse_redis_url(shown);
        FUZZ_CHECK(again.host == e.host && again.port == e.port && again.db == e.db);
        FUZZ_CHECK(again.user == (e.password.empty() ? "" : e.user));
    } catch (const std::invalid_argument&) {
        FUZZ_CHECK(!"the shown form of an accepted URL is refused");
    }
    return 0;
}
