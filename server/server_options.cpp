#include "server_options.hpp"

#include "core/protocol/service_endpoints.hpp"

#include <charconv>
#include <stdexcept>

namespace tovrel {
namespace {

unsigned parse_count(const std::string& option, const std::string& text, unsigned max) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value > max)
        throw std::invalid_argument(option + " expects a whole number up to " + std::to_string(max) + ", not '" +
                                    text + "'");
    return value;
}

void parse_listen(const std::string& text, ServerConfig& config) {
    // ADDR:PORT, with IPv6 addresses in brackets: [::1]:8443
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) throw std::invalid_argument("--listen expects ADDR:PORT");
    std::string host = text.substr(0, colon);
    if (host.front() == '[') {
        if (host.back() != ']') throw std::invalid_argument("--listen expects [IPv6]:PORT");
        host = host.substr(1, host.size() - 2);
    }
    config.listen_host = host;
    config.listen_port = static_cast<std::uint16_t>(parse_count("--listen", text.substr(colon + 1), 65535));
}

}  // namespace

std::string server_usage() {
    const std::string api(endpoints::api_base), relay(endpoints::relay);
    return "Usage: tovrel-server --cert FILE --key FILE --db FILE [options]\n"
           "\n"
           "The Tovrel device service (HTTPS, " + api + ") and relay (WSS, " + relay + ") on one TLS port.\n"
           "\n"
           "  --listen ADDR:PORT        address to listen on (default 127.0.0.1:8443; port 0: any)\n"
           "  --cert FILE               PEM certificate chain\n"
           "  --key FILE                PEM private key\n"
           "  --db FILE                 SQLite device database, created on first start\n"
           "  --public-host HOST[:PORT] host clients reach; relay_url is wss://HOST[:PORT]" + relay + "\n"
           "                            (default: the listen address)\n"
           "  --threads N               network threads (default: one per core)\n"
           "  --register-per-minute N   registrations per client address and minute (default 10; 0: no limit)\n"
           "  --connect-per-minute N    session requests per client address and minute (default 30; 0: no limit)\n"
           "  --help                    show this text\n"
           "\n"
           "SIGINT or SIGTERM closes every connection and stops the server.\n";
}

ServerOptions parse_server_options(const std::vector<std::string>& args) {
    ServerOptions out;
    ServerConfig& c = out.config;
    c.listen_port = 8443;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--help" || a == "-h") {
            out.help = true;
            return out;
        }
        if (i + 1 >= args.size()) throw std::invalid_argument("unknown option or missing value: " + a);
        const std::string& v = args[++i];
        if (a == "--listen")
            parse_listen(v, c);
        else if (a == "--cert")
            c.cert_file = v;
        else if (a == "--key")
            c.key_file = v;
        else if (a == "--db")
            c.db_file = v;
        else if (a == "--public-host")
            c.public_host = v;
        else if (a == "--threads")
            c.threads = parse_count(a, v, 256);
        else if (a == "--register-per-minute")
            c.register_per_address = {parse_count(a, v, 1000000), std::chrono::seconds(60)};
        else if (a == "--connect-per-minute")
            c.relay.connect_per_address = {parse_count(a, v, 1000000), std::chrono::seconds(60)};
        else
            throw std::invalid_argument("unknown option: " + a);
    }
    if (c.cert_file.empty() || c.key_file.empty() || c.db_file.empty())
        throw std::invalid_argument("--cert, --key and --db are required");
    return out;
}

}  // namespace tovrel
