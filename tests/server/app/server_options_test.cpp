// The tovrel-server command line.
#include "server/app/server_options.hpp"

#include "server/cluster/redis_url.hpp"

#include <gtest/gtest.h>

namespace tovrel {
namespace {

// Each option lands in its own config field, and --listen is split into host and port. The last
// two checks cover options left out: 10 registrations and 30 connects per address.
TEST(ServerOptions, ReadsTheDevelopmentCommandLine) {
    auto o = parse_server_options({"--listen", "127.0.0.1:8443", "--cert", "/s/server.pem", "--key", "/s/server.key",
                                   "--db", "/s/devices.db", "--public-host", "localhost:8443"});
    EXPECT_FALSE(o.help);
    EXPECT_EQ(o.config.listen_host, "127.0.0.1");
    EXPECT_EQ(o.config.listen_port, 8443);
    EXPECT_EQ(o.config.cert_file, "/s/server.pem");
    EXPECT_EQ(o.config.key_file, "/s/server.key");
    EXPECT_EQ(o.config.db_file, "/s/devices.db");
    EXPECT_EQ(o.config.public_host, "localhost:8443");
    EXPECT_EQ(o.config.register_per_address.burst, 10u);
    EXPECT_EQ(o.config.relay.connect_per_address.burst, 30u);
}

// The brackets keep the address's own colons apart from the one before the port, and are gone from
// listen_host. Port 0 and a rate of 0 must come through as given, not be refused or replaced by a
// default.
TEST(ServerOptions, ReadsLimitsThreadsAndIpv6) {
    auto o = parse_server_options({"--cert", "c", "--key", "k", "--db", "d", "--listen", "[::1]:0", "--threads", "4",
                                   "--register-per-minute", "0", "--connect-per-minute", "500"});
    EXPECT_EQ(o.config.listen_host, "::1");
    EXPECT_EQ(o.config.listen_port, 0);
    EXPECT_EQ(o.config.threads, 4u);
    EXPECT_EQ(o.config.register_per_address.burst, 0u);
    EXPECT_EQ(o.config.relay.connect_per_address.burst, 500u);
}

TEST(ServerOptions, ReadsTheLimitsAgainstHostileClients) {
    // The smallest command line that is accepted, so every value checked here is a default.
    const auto defaults = parse_server_options({"--cert", "c", "--key", "k", "--db", "d"}).config;
    EXPECT_EQ(defaults.login_per_address.burst, 30u);
    EXPECT_EQ(defaults.ticket_per_address.burst, 60u);
    EXPECT_EQ(defaults.connections.total, 20000u);
    EXPECT_EQ(defaults.connections.per_address, 64u);
    EXPECT_EQ(defaults.memory_budget_bytes, 0u);  // the server picks 1 GiB or a quarter of RAM
    EXPECT_EQ(defaults.max_hello_bytes, 4096u);
    EXPECT_TRUE(defaults.metrics_host.empty());

    auto o = parse_server_options({"--cert", "c", "--key", "k", "--db", "d", "--login-per-minute", "5",
                                   "--ticket-per-minute", "0", "--max-connections", "300", "--max-per-address", "8",
                                   "--memory-budget", "256", "--metrics-listen", "[::1]:9464"})
                 .config;
    // A per-minute option sets the burst and the period is 60 s: 5 means five logins in a minute.
    EXPECT_EQ(o.login_per_address.burst, 5u);
    EXPECT_EQ(o.login_per_address.period, std::chrono::seconds(60));
    EXPECT_EQ(o.ticket_per_address.burst, 0u);
    EXPECT_EQ(o.connections.total, 300u);
    EXPECT_EQ(o.connections.per_address, 8u);
    // The option counts MiB and the config bytes: 256 << 20 is 268435456.
    EXPECT_EQ(o.memory_budget_bytes, 256u << 20);
    // The same host:port form as --listen, brackets removed.
    EXPECT_EQ(o.metrics_host, "::1");
    EXPECT_EQ(o.metrics_port, 9464);
    // Keeps the help text in step with the parser for these options.
    for (const char* option : {"--max-per-address", "--memory-budget", "--metrics-listen", "--login-per-minute"})
        EXPECT_NE(server_usage().find(option), std::string::npos) << option;
}

// A registry URL stands in for --db, which the packaged unit still passes.
TEST(ServerOptions, ReadsTheRegistryUrlInPlaceOfTheDatabaseFile) {
    // Both URL schemes are accepted, and the text is stored unchanged, query part included.
    for (const char* url : {"postgres://tovrel@db:5432/tovrel", "postgresql://tovrel@db/tovrel?sslmode=verify-full"}) {
        auto alone = parse_server_options({"--cert", "c", "--key", "k", "--registry", url}).config;
        EXPECT_EQ(alone.registry_url, url);
        EXPECT_TRUE(alone.db_file.empty());
        // Giving both is no error: the URL is still recorded.
        auto both = parse_server_options({"--cert", "c", "--key", "k", "--db", "d", "--registry", url}).config;
        EXPECT_EQ(both.registry_url, url);
    }
    EXPECT_TRUE(parse_server_options({"--cert", "c", "--key", "k", "--db", "d"}).config.registry_url.empty());
    EXPECT_NE(server_usage().find("--registry URL"), std::string::npos);
}

TEST(ServerOptions, RefusesWhatItCannotUse) {
    // The rows cover missing required options, an address without a port, a port above 65535,
    // digits followed by a letter, negative or non-numeric counts, an unknown option, options
    // without their value, and registries that are not PostgreSQL URLs.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"--cert", "c", "--key", "k"},
        {"--cert", "c", "--key", "k", "--db", "d", "--listen", "127.0.0.1"},
        {"--cert", "c", "--key", "k", "--db", "d", "--listen", "127.0.0.1:99999"},
        {"--cert", "c", "--key", "k", "--db", "d", "--listen", "127.0.0.1:80x"},
        {"--cert", "c", "--key", "k", "--db", "d", "--threads", "-1"},
        {"--cert", "c", "--key", "k", "--db", "d", "--bogus", "1"},
        {"--cert", "c", "--key", "k", "--db"},
        {"--cert", "c", "--key", "k", "--db", "d", "--metrics-listen", "9464"},
        {"--cert", "c", "--key", "k", "--db", "d", "--memory-budget", "lots"},
        {"--cert", "c", "--key", "k", "--db", "d", "--max-per-address", "-3"},
        {"--cert", "c", "--key", "k", "--registry", "mysql://u@db/tovrel"},
        {"--cert", "c", "--key", "k", "--registry", "host=db dbname=tovrel"},
        {"--cert", "c", "--key", "k", "--registry"},
    };
    // The number printed on failure is the count of arguments in the row, which narrows down the
    // row but may fit several.
    for (const auto& args : bad) EXPECT_THROW(parse_server_options(args), std::invalid_argument) << args.size();
    // --help alone is accepted although the required options are missing, which the empty command
    // line above is not.
    EXPECT_TRUE(parse_server_options({"--help"}).help);
    EXPECT_NE(server_usage().find("--public-host"), std::string::npos);
}

// Covers three things in turn: the cluster options as stored in the config, the Redis URL parser
// on its own, and the refusal of bad node ids and cluster URLs by the command line.
TEST(ServerOptions, ReadsTheClusterAndRedisUrls) {
    auto o = parse_server_options(
        {"--cert", "c", "--key", "k", "--db", "d", "--cluster", "redis://10.0.0.5:6380/2", "--node-id", "node-a.1"});
    EXPECT_EQ(o.config.cluster_url, "redis://10.0.0.5:6380/2");
    EXPECT_EQ(o.config.node_id, "node-a.1");
    EXPECT_TRUE(parse_server_options({"--cert", "c", "--key", "k", "--db", "d"}).config.cluster_url.empty());

    // A URL and the parts expected from it; shown is the form with the password masked and the
    // default port and database written out.
    struct Case {
        const char* url;
        const char* host;
        unsigned port, db;
        const char* user;
        const char* password;
        const char* shown;
    };
    // Port 6379 and database 0 fill in for what is left out. In "tovrel:p@ss:w@[::1]:6390/1" the
    // user ends at the first colon and the password at the last @, so a password may contain both
    // characters.
    const Case good[] = {
        {"redis://127.0.0.1", "127.0.0.1", 6379, 0, "", "", "redis://127.0.0.1:6379/0"},
        {"redis://redis.internal:7000/3", "redis.internal", 7000, 3, "", "", "redis://redis.internal:7000/3"},
        {"redis://:s3cret@10.1.2.3:6379", "10.1.2.3", 6379, 0, "", "s3cret", "redis://:***@10.1.2.3:6379/0"},
        {"redis://tovrel:p@ss:w@[::1]:6390/1", "::1", 6390, 1, "tovrel", "p@ss:w", "redis://tovrel:***@[::1]:6390/1"},
    };
    for (const auto& c : good) {
        auto e = cluster::parse_redis_url(c.url);
        EXPECT_EQ(e.host, c.host) << c.url;
        EXPECT_EQ(e.port, c.port) << c.url;
        EXPECT_EQ(e.db, c.db) << c.url;
        EXPECT_EQ(e.user, c.user) << c.url;
        EXPECT_EQ(e.password, c.password) << c.url;
        EXPECT_EQ(e.shown(), c.shown) << c.url;  // never the password
    }
    // Among these are a user without a password, an IPv6 address without brackets, whose port
    // can't be told apart, and brackets left open, nested or preceded by text.
    for (const char* bad :
         {"http://h:1", "redis://", "redis://h:99999", "redis://h:x", "redis://h/db", "redis://user@h", "redis://[::1",
          "redis://fd00::5:6379", "redis://e[fd00::5]:6379", "redis://[a[b]:1"})
        EXPECT_THROW(cluster::parse_redis_url(bad), std::invalid_argument) << bad;
    // Blanks, a line break, '|' and '/' are refused in a node id, while the letters, dash, dot and
    // digit of "node-a.1" above pass.
    for (const char* bad_id : {"", "a b", "node|1", "n\n", "x/y"})
        EXPECT_THROW(parse_server_options({"--cert", "c", "--key", "k", "--db", "d", "--node-id", bad_id}),
                     std::invalid_argument)
            << bad_id;
    // A bad cluster URL is refused while the options are read, before any server exists. "0x"
    // starts with a digit, so the whole port has to be checked, not just its beginning.
    EXPECT_THROW(parse_server_options({"--cert", "c", "--key", "k", "--db", "d", "--cluster", "redis://h:0x"}),
                 std::invalid_argument);
}

}  // namespace
}  // namespace tovrel
