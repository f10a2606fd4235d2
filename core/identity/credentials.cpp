#include "core/identity/credentials.hpp"

#include <fstream>
#include <stdexcept>

#include "core/platform/file_protect.hpp"
#include "core/platform/system_info.hpp"
#include "core/wire/service_endpoints.hpp"

namespace tovrel {
namespace {

#if defined(_WIN32)
constexpr const char* desktop_os = "win32";
constexpr const char* engine_os = "windows";
constexpr bool has_node_name = false;
#elif defined(__APPLE__)
constexpr const char* desktop_os = "darwin";
constexpr const char* engine_os = "macos";
constexpr bool has_node_name = true;
#else
constexpr const char* desktop_os = "linux";
constexpr const char* engine_os = "linux";
constexpr bool has_node_name = true;
#endif

constexpr ClientTraits desktop_traits{true, "", false, desktop_os, true};
constexpr ClientTraits engine_traits{false, ".config", has_node_name, engine_os, true};

std::string device_name(const ClientTraits& traits) {
    if (traits.name_from_node_name) return node_name();
    return env_var("COMPUTERNAME").value_or("");
}

}  // namespace

const ClientTraits& client_traits(ClientKind kind) {
    return kind == ClientKind::desktop ? desktop_traits : engine_traits;
}

std::filesystem::path creds_path(ClientKind kind) {
    const ClientTraits& traits = client_traits(kind);
    std::filesystem::path base;
    const auto appdata = env_var("APPDATA");
    if (appdata && (traits.appdata_even_if_empty || !appdata->empty()))
        base = utf8_path(*appdata);
    else
        base = home_folder() / traits.home_subfolder;
    return base / "Tovrel" / "credentials.json";
}

std::optional<Json> load_creds(ClientKind kind) {
    try {
        std::ifstream in(creds_path(kind), std::ios::binary);
        if (!in) return std::nullopt;
        std::string text(max_creds_file_bytes + 1, '\0');
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        if (in.bad() || static_cast<std::size_t>(in.gcount()) > max_creds_file_bytes) return std::nullopt;
        text.resize(static_cast<std::size_t>(in.gcount()));
        return parse_creds(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Json> parse_creds(std::string_view text) {
    try {
        return read_json(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Creds> usable_creds(const Json& record) {
    if (!record.is_object()) return std::nullopt;
    const auto id = record.find("device_id");
    const auto token = record.find("token");
    if (id == record.end() || token == record.end() || !id->is_string() || !token->is_string()) return std::nullopt;
    return Creds{id->get<std::string>(), token->get<std::string>()};
}

void save_creds(ClientKind kind, const std::string& device_id, const std::string& token) {
    Json record = Json::object();
    record["device_id"] = device_id;
    record["token"] = token;
    const std::string content = write_json(record);

    const std::filesystem::path path = creds_path(kind);
    if (!path.parent_path().empty()) std::filesystem::create_directories(path.parent_path());
    write_private_file(path, content);
    if (!protect_file(path) && !client_traits(kind).ignore_protect_failure)
        throw std::runtime_error("cannot protect " + path.string());
}

namespace {

enum class Login { known, unknown };

// The service's word on the stored record. Any answer that arrived and parsed is its word:
// the device is known only when the answer's `ok` is true (absent, false, null, 0, "", []
// and {} are not, nor is an answer that is not an object). A call that raised got no word.
Login log_in(const ServiceClient& client, const Creds& creds) {
    Json answer;
    try {
        answer = client.api(endpoints::login, Json{{"device_id", creds.device_id}, {"token", creds.token}});
    } catch (const std::exception& e) {
        throw ServiceUnreachable(e.what());
    }
    const Json* ok = nullptr;
    if (answer.is_object())
        if (const auto it = answer.find("ok"); it != answer.end()) ok = &*it;
    return truthy(ok) ? Login::known : Login::unknown;
}

}  // namespace

ServiceUnreachable::ServiceUnreachable(const std::string& why)
    : std::runtime_error("the device service cannot be reached (" + why + "); the saved device ID is kept") {}

Creds ensure_registered(ClientKind kind, const ServiceClient& client) {
    const std::optional<Json> stored = load_creds(kind);
    if (const std::optional<Creds> usable = stored ? usable_creds(*stored) : std::nullopt) {
        if (log_in(client, *usable) == Login::known) return *usable;
    }

    const ClientTraits& traits = client_traits(kind);
    Json request = Json::object();
    request["name"] = device_name(traits);
    request["os"] = traits.os;
    const Json answer = client.api(endpoints::register_device, request);
    auto member = [&](const char* name) {
        if (!answer.is_object() || !answer.contains(name) || !answer[name].is_string())
            throw std::runtime_error(std::string("device service registration answer lacks ") + name);
        return answer[name].get<std::string>();
    };
    Creds creds{member("device_id"), member("token")};
    save_creds(kind, creds.device_id, creds.token);
    return creds;
}

}  // namespace tovrel
