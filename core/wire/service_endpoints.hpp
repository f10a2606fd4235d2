#pragma once
// Where the device service and the relay answer. Clients already in the field ask for
// exactly these paths (the PHP names included), so the server keeps serving them under
// these names whatever it is written in, and a new client must not rename them either.
#include <string_view>

namespace tovrel::endpoints {

// The device service's base path; each endpoint below is appended after a "/".
inline constexpr std::string_view api_base = "/api/v1";

inline constexpr std::string_view login = "device/login.php";
inline constexpr std::string_view register_device = "device/register.php";
inline constexpr std::string_view wss_ticket = "relay/wss-ticket.php";

// The relay's WebSocket path; the server puts it into the relay_url of every ticket.
inline constexpr std::string_view relay = "/relay";

}  // namespace tovrel::endpoints
