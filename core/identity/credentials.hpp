#pragma once
// The device's credentials record: where it lives, how it is written, login-or-register.
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/base/json.hpp"
#include "core/net/creds.hpp"
#include "core/net/service_client.hpp"

namespace tovrel {

// The desktop client and the engine keep their records by slightly different rules.
enum class ClientKind { desktop, engine };

struct ClientTraits {
    bool appdata_even_if_empty;   // desktop: a set-but-empty APPDATA still names the base
    const char* home_subfolder;   // under home when APPDATA is not used: "" or ".config"
    bool name_from_node_name;     // engine off Windows: uname's node name, not COMPUTERNAME
    const char* os;               // the `os` value sent at registration
    bool ignore_protect_failure;  // whether a failed protect_file() is let pass
};

const ClientTraits& client_traits(ClientKind kind);

// <base>/Tovrel/credentials.json; may be relative (desktop with APPDATA set but empty).
std::filesystem::path creds_path(ClientKind kind);

// A credentials file larger than this is not read: no record is anywhere near it.
inline constexpr std::size_t max_creds_file_bytes = 64 * 1024;

// The parsed file, unvalidated; nullopt on any failure (missing, unreadable, too large,
// not JSON).
std::optional<Json> load_creds(ClientKind kind);

// The file's text parsed, unvalidated; nullopt when it is not JSON (or nests too deep).
std::optional<Json> parse_creds(std::string_view text);

// The record when it can be used to log in: an object with text members device_id and
// token. Anything else means registering afresh.
std::optional<Creds> usable_creds(const Json& record);

// Creates the folders, then replaces the file atomically with
// {"device_id": "...", "token": "..."}; the token is never readable by others.
void save_creds(ClientKind kind, const std::string& device_id, const std::string& token);

// A login that got no usable answer (no answer after the retries, an HTTP error status, a
// body that is not JSON or nests too deep): the stored identity stays, and the caller
// reports the service as unreachable.
class ServiceUnreachable : public std::runtime_error {
public:
    explicit ServiceUnreachable(const std::string& why);
};

// Logs in with the stored record when it is usable; registers afresh and saves the new
// record when there is none, or when the service's answer does not say the record is
// valid (its `ok` not true by truthy(), or no object at all). A login without a usable
// answer raises ServiceUnreachable and the record stays, so an outage never changes the
// device ID behind the user's back. Registration or save failures are raised.
Creds ensure_registered(ClientKind kind, const ServiceClient& client);

}  // namespace tovrel
