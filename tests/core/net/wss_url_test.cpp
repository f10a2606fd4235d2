// The relay address from a ticket answer, as the relay loop connects to it.
#include <gtest/gtest.h>

#include "core/net/wss_url.hpp"

namespace tovrel {
namespace {

TEST(WssUrlTest, PartsOfUsableUrls) {
    struct Case {
        std::string url, host, port, target, host_header;
    };
    const Case cases[] = {
        {"wss://relay.example.net/relay", "relay.example.net", "443", "/relay", "relay.example.net"},
        {"WSS://Relay.Example.net:8443/relay?x=1", "Relay.Example.net", "8443", "/relay?x=1", "Relay.Example.net:8443"},
        {"wss://127.0.0.1:9000", "127.0.0.1", "9000", "/", "127.0.0.1:9000"},
        {"wss://[::1]:9000/r#frag", "::1", "9000", "/r", "[::1]:9000"},
        {"wss://[2001:db8::7]/relay", "2001:db8::7", "443", "/relay", "[2001:db8::7]"},
        {"wss://host:443/relay", "host", "443", "/relay", "host"},
        {"wss://user:secret@host/relay", "host", "443", "/relay", "host"},
        {"wss://host?q", "host", "443", "/?q", "host"},
    };
    for (const auto& c : cases) {
        const WssUrl u = parse_wss_url(c.url);
        EXPECT_EQ(u.host, c.host) << c.url;
        EXPECT_EQ(u.port, c.port) << c.url;
        EXPECT_EQ(u.target, c.target) << c.url;
        EXPECT_EQ(u.host_header, c.host_header) << c.url;
    }
}

TEST(WssUrlTest, RefusesWhatIsNoWssUrl) {
    for (const std::string url : {"", "ws://host/relay", "https://host/relay", "wss:/host", "wss://", "wss:///relay",
                                  "wss://[::1/relay", "wss://:443/relay", "wss://user@/relay"}) {
        try {
            parse_wss_url(url);
            ADD_FAILURE() << "accepted " << url;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(url), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace tovrel
