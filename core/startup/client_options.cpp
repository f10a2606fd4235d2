#include "core/startup/client_options.hpp"

#include <cstdlib>
#include <stdexcept>

#include "core/net/service_client.hpp"
#include "core/startup/platform_choice.hpp"

namespace tovrel {

ClientOptions parse_client_options(const std::vector<std::string>& args, bool automation_allowed) {
    ClientOptions out;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            out.help = true;
        } else if (a == "--version") {
            out.version = true;
        } else if (a == "--automation" && automation_allowed) {
            out.automation = true;
        } else if (a == "--service") {
            if (i + 1 >= args.size()) throw std::invalid_argument("--service expects HOST[:PORT]");
            out.service = args[++i];
        } else if (a.rfind("--service=", 0) == 0) {
            out.service = a.substr(10);
        } else if (a == "--platform") {
            if (i + 1 >= args.size()) throw std::invalid_argument("--platform expects NAME");
            out.platform = args[++i];
        } else if (a.rfind("--platform=", 0) == 0) {
            out.platform = a.substr(11);
        } else {
            throw std::invalid_argument("unknown argument " + a);
        }
    }
    if (out.service) check_service_host(*out.service);
    return out;
}

std::string choose_service_host(const std::optional<std::string>& option) {
    if (option) {
        check_service_host(*option);
        return *option;
    }
    if (const char* env = std::getenv("TOVREL_SERVICE_HOST"); env && *env) {
        try {
            check_service_host(env);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(std::string("TOVREL_SERVICE_HOST: ") + e.what());
        }
        return env;
    }
    return default_service_host();
}

std::string client_options_help() {
    std::string names;
    for (const auto n : platform_names()) names += (names.empty() ? "" : ", ") + std::string(n);
    return "  --service HOST[:PORT]  the Tovrel server to use (default: TOVREL_SERVICE_HOST when\n"
           "                         set, else " +
           default_service_host() +
           ")\n"
           "  --platform NAME        the display system to share and control: " +
           names +
           " (default:\n"
           "                         TOVREL_PLATFORM when set, else wayland when WAYLAND_DISPLAY\n"
           "                         is set and DISPLAY is not or XDG_SESSION_TYPE is wayland,\n"
           "                         else x11 when DISPLAY is set)\n"
           "  --version              print the version and exit\n"
           "  --help                 show this text\n";
}

}  // namespace tovrel
