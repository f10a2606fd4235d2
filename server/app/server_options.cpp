/*
 * Turns the command line into a ServerOptions and holds the help and version texts.
 * parse_server_options walks the arguments once, passing numbers, addresses, rates and node names
 * through small helpers that check form and range and throw std::invalid_argument with the
 * option's name in the message. Fields of options that are absent keep what ServerConfig gives
 * them, except the listen port, which is set here. Nothing is opened or bound at this stage: file
 * names are stored as text.
 */
#include "server/app/server_options.hpp"

#include "server/cluster/redis_url.hpp"
#include "server/registry/registry_url.hpp"

#include "core/wire/service_endpoints.hpp"
#include "core/wire/version.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <stdexcept>

namespace tovrel {
namespace {

// Reads plain decimal digits only. std::from_chars takes no leading space, plus sign or 0x prefix,
// and no minus sign for an unsigned type, so " 5", "+5" and "-1" are refused. 0 passes, and so
// does max itself.
unsigned parse_count(const std::string& option, const std::string& text, unsigned max) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // ec reports empty text, a non-digit at the start or a number too large for unsigned. The end
    // check catches trailing characters: "12x" parses as 12 but stops one character early.
    if (ec != std::errc() || end != text.data() + text.size() || value > max)
        throw std::invalid_argument(option + " expects a whole number up to " + std::to_string(max) + ", not '" + text +
                                    "'");
    return value;
}

// ADDR:PORT, with IPv6 addresses in brackets: [::1]:8443
void parse_address(const std::string& option, const std::string& text, std::string& host, std::uint16_t& port) {
    // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:8443"
    // splits into "[::1]" and "8443". A colon at position 0 would leave no host, so ":8443" is
    // refused.
    auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) throw std::invalid_argument(option + " expects ADDR:PORT");
    std::string h = text.substr(0, colon);
    if (h.front() == '[') {
        if (h.back() != ']') throw std::invalid_argument(option + " expects [IPv6]:PORT");
        // Strips the brackets, so "[::1]" is stored as "::1". The size is at least 2 here, because
        // one character cannot be both '[' and ']', and the subtraction cannot wrap.
        h = h.substr(1, h.size() - 2);
    }
    host = h;
    port = static_cast<std::uint16_t>(parse_count(option, text.substr(colon + 1), 65535));
}

// Pairs the count with a window of 60 s: "10" becomes {10, 60 s}.
RateLimit per_minute(const std::string& option, const std::string& text) {
    return {parse_count(option, text, 1000000), std::chrono::seconds(60)};
}

// Letters, digits, '.', '_' and '-': it names Redis keys and channels.
std::string node_name(const std::string& option, const std::string& text) {
    // The empty check is needed because all_of is true for an empty range. The length is counted
    // in bytes. The cast to unsigned char matters where char is signed: std::isalnum is undefined
    // for negative values other than EOF.
    const bool ok = !text.empty() && text.size() <= 64 && std::all_of(text.begin(), text.end(), [](char ch) {
        return std::isalnum(static_cast<unsigned char>(ch)) || ch == '.' || ch == '_' || ch == '-';
    });
    if (!ok) throw std::invalid_argument(option + " expects 1 to 64 letters, digits, '.', '_' or '-'");
    return text;
}

}  // namespace

// The defaults and bounds in this text are typed by hand, so changing one in the code means
// changing it here as well; 8443, for example, is set in parse_server_options. Only the two
// service paths come from the shared constants.
std::string server_usage() {
    const std::string api(endpoints::api_base), relay(endpoints::relay);
    return "Usage: tovrel-server --cert FILE --key FILE (--db FILE | --registry URL) [options]\n"
           "\n"
           "The Tovrel device service (HTTPS, " +
           api + ") and relay (WSS, " + relay +
           ") on one TLS port.\n"
           "\n"
           "  --listen ADDR:PORT        address to listen on (default 127.0.0.1:8443; port 0: any)\n"
           "  --cert FILE               PEM certificate chain\n"
           "  --key FILE                PEM private key\n"
           "  --db FILE                 SQLite device database, created on first start\n"
           "  --registry URL            keep devices in PostgreSQL instead, which several servers\n"
           "                            may share: postgres://USER@HOST:PORT/DB (or postgresql://),\n"
           "                            with libpq's parameters such as ?sslmode=verify-full or\n"
           "                            ?passfile=FILE; --db is then ignored. Tables are created on\n"
           "                            first start. While the database is unreachable, requests\n"
           "                            that need it are answered 503.\n"
           "  --public-host HOST[:PORT] host clients reach; relay_url is wss://HOST[:PORT]" +
           relay +
           "\n"
           "                            (default: the listen address)\n"
           "  --threads N               network threads (default: one per core); new connections\n"
           "                            go to the first one under 70 % busy, so a light load runs\n"
           "                            on one thread and wakes it less often\n"
           "  --store-threads N         threads that wait on PostgreSQL and Redis instead of the\n"
           "                            network threads (default: 4 with --registry or --cluster;\n"
           "                            none with SQLite alone); 256 calls wait for them at most,\n"
           "                            more are answered 503\n"
           "\n"
           "Limits against hostile clients. A client address is an IPv4 address or an IPv6 /64;\n"
           "0 turns a limit off.\n"
           "  --register-per-minute N   registrations per client address and minute (default 10)\n"
           "  --login-per-minute N      logins per client address and minute (default 30)\n"
           "  --ticket-per-minute N     relay tickets per client address and minute (default 60)\n"
           "  --connect-per-minute N    session requests per client address and minute (default 30)\n"
           "  --max-connections N       open connections in all (default 20000)\n"
           "  --max-per-address N       open connections per client address (default 64)\n"
           "  --memory-budget MIB       bytes queued for and read from all devices together; past it\n"
           "                            the device furthest behind is disconnected (default: 1024,\n"
           "                            or a quarter of the machine's memory when that is less)\n"
           "Fixed: a message before admission is at most 4 KiB; the TLS handshake must end within\n"
           "5 s and the first request arrive within 10 s of connecting; a connection that has not\n"
           "authenticated is closed after 4 requests or 20 s. After 5 wrong PINs for one device,\n"
           "from anyone, requests to it are refused for 10 s, doubling up to 4 h.\n"
           "\n"
           "Several nodes behind a TCP load balancer:\n"
           "  --cluster redis://[[USER]:PASSWORD@]HOST[:PORT][/DB]\n"
           "                            share presence, pairing, tickets and limits with the other\n"
           "                            nodes through this Redis (keep it private); the nodes must\n"
           "                            also share the device registry\n"
           "  --node-id NAME            this node's name in the cluster (default: random)\n"
           "\n"
           "  --metrics-listen ADDR:PORT  serve /healthz and Prometheus /metrics over plain HTTP\n"
           "                            here (default: off). Bind it to loopback or a private\n"
           "                            network only: it has no TLS and no authentication.\n"
           "  --version                 print the version and exit\n"
           "  --help                    show this text\n"
           "\n"
           "SIGHUP loads the certificate and key again, as does a change to either file (checked\n"
           "every minute); connected devices keep their connections, and a certificate that cannot\n"
           "be loaded leaves the old one in use. SIGINT or SIGTERM closes every connection and\n"
           "stops the server.\n";
}

// Ends with a newline, so it can be printed as it stands.
std::string server_version() { return std::string("tovrel-server ") + version + "\n"; }

// Arguments are handled from left to right and the first bad one throws, so a wrong value ahead of
// --help is reported instead of the help. An option given twice keeps its last value.
ServerOptions parse_server_options(const std::vector<std::string>& args) {
    ServerOptions out;
    ServerConfig& c = out.config;
    // Set before the loop so that --listen can replace it.
    c.listen_port = 8443;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Returns at once, as --version does, and so skips the check for required options; the
        // rest of the config may be incomplete then.
        if (a == "--help" || a == "-h") {
            out.help = true;
            return out;
        }
        if (a == "--version") {
            out.version = true;
            return out;
        }
        // Every option from here on takes a value, so a last argument without one is refused
        // before its name is looked up. That is why the message covers both cases.
        if (i + 1 >= args.size()) throw std::invalid_argument("unknown option or missing value: " + a);
        // Steps over the value so that the next round starts at an option. The value is taken as
        // it is, even when it begins with dashes.
        const std::string& v = args[++i];
        // Two branches further down do more than store. --cluster parses the URL, drops the result
        // and keeps the text. --memory-budget widens the count to std::size_t before shifting it
        // by 20 bits to get bytes, because a 32-bit unsigned would overflow from 4096 MiB on; 1024
        // gives 1073741824.
        if (a == "--listen")
            parse_address(a, v, c.listen_host, c.listen_port);
        else if (a == "--metrics-listen")
            parse_address(a, v, c.metrics_host, c.metrics_port);
        else if (a == "--cert")
            c.cert_file = v;
        else if (a == "--key")
            c.key_file = v;
        else if (a == "--db")
            c.db_file = v;
        else if (a == "--registry") {
            // The message leaves the value out, unlike the one for numbers; a database URL can
            // carry a password.
            if (!is_postgres_url(v))
                throw std::invalid_argument("--registry expects a postgres:// or postgresql:// URL");
            c.registry_url = v;
        } else if (a == "--public-host")
            c.public_host = v;
        else if (a == "--threads")
            c.threads = parse_count(a, v, 256);
        else if (a == "--store-threads")
            c.store_threads = parse_count(a, v, 64);
        else if (a == "--register-per-minute")
            c.register_per_address = per_minute(a, v);
        else if (a == "--login-per-minute")
            c.login_per_address = per_minute(a, v);
        else if (a == "--ticket-per-minute")
            c.ticket_per_address = per_minute(a, v);
        else if (a == "--connect-per-minute")
            c.relay.connect_per_address = per_minute(a, v);
        else if (a == "--max-connections")
            c.connections.total = parse_count(a, v, 10000000);
        else if (a == "--max-per-address")
            c.connections.per_address = parse_count(a, v, 10000000);
        else if (a == "--cluster")
            c.cluster_url = (cluster::parse_redis_url(v), v);
        else if (a == "--node-id")
            c.node_id = node_name(a, v);
        else if (a == "--memory-budget")
            c.memory_budget_bytes = std::size_t(parse_count(a, v, 1 << 20)) << 20;
        else
            throw std::invalid_argument("unknown option: " + a);
    }
    // Checked after the loop, so the options may come in any order. An empty value counts as a
    // missing one. Either store is enough, and giving both is accepted.
    if (c.cert_file.empty() || c.key_file.empty() || (c.db_file.empty() && c.registry_url.empty()))
        throw std::invalid_argument("--cert, --key and --db (or --registry) are required");
    return out;
}

}  // namespace tovrel
