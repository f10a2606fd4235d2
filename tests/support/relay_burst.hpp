#pragma once
// A burst such as a sharing end sends while its viewer reads slowly: binary messages of
// mixed sizes back to back (frames, a clipboard greeting, clipboard text: the relay cannot
// tell them apart) with chat lines between them. The relay must pass every one of them on
// unchanged and in order.
#include "relay_test_client.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace tovrel::test {

// In the order sent: binaries of 1 B doubling up to `largest`; right behind the largest a
// binary of a sealed greeting's size and a chat line; then `small` binaries of 1 to 200 B,
// a chat line after every 50th. Each binary's bytes are its own, so that one left out,
// swapped or cut shows.
inline std::vector<WsMessage> mixed_burst(std::size_t largest = 4 << 20, int small = 500) {
    std::vector<WsMessage> out;
    int n = 0;
    const auto binary = [&](std::size_t size) {
        std::string bytes(size, '\0');
        for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((n * 131 + i * 7 + (i >> 10)) & 0xff);
        const std::string tag = "#" + std::to_string(n++) + "#";
        bytes.replace(0, std::min(size, tag.size()), tag, 0, std::min(size, tag.size()));
        out.push_back({true, std::move(bytes)});
    };
    const auto chat = [&](const std::string& text) {
        out.push_back({false, nlohmann::json{{"type", "chat"}, {"text", text}}.dump()});
    };
    for (std::size_t size = 1; size <= largest; size *= 2) binary(size);
    binary(12 + 21 + 16);  // nonce, {"t": "clipboard"}, tag
    chat("after the greeting");
    for (int i = 0; i < small; ++i) {
        binary(1 + static_cast<std::size_t>(i * 37) % 200);
        if (i % 50 == 49) chat("small " + std::to_string(i));
    }
    return out;
}

inline std::size_t binary_bytes(const std::vector<WsMessage>& burst) {
    std::size_t sum = 0;
    for (const auto& m : burst) sum += m.binary ? m.data.size() : 0;
    return sum;
}

// Sends the burst as fast as the connection takes it; returns once all of it is written.
inline void send_burst(RelayTestClient& from, const std::vector<WsMessage>& burst) {
    for (std::size_t i = 0; i < burst.size(); ++i) {
        const WsMessage& m = burst[i];
        if (!m.binary)
            from.send_text(m.data);
        else if (i + 1 < burst.size())
            from.post_binary(m.data);
        else
            from.send_binary(m.data);  // written after all before it
    }
}

// Receives the whole burst at `at`: binaries byte for byte, chat lines as the relay passes
// them on (with `from` set to the sender). Stops at the first that is not the one due.
inline void expect_burst(RelayTestClient& at, const std::vector<WsMessage>& burst, const std::string& sender,
                         std::chrono::milliseconds each = std::chrono::seconds(10)) {
    const auto shown = [](const WsMessage& m) {
        return m.binary ? "binary of " + std::to_string(m.data.size()) + " B starting " + m.data.substr(0, 8)
                        : "text " + m.data;
    };
    for (std::size_t i = 0; i < burst.size(); ++i) {
        const auto got = at.receive(each);
        ASSERT_TRUE(got.has_value()) << "message " << i << " of " << burst.size() << " never came (" << shown(burst[i])
                                     << "; " << at.close_reason() << ")";
        ASSERT_EQ(got->binary, burst[i].binary)
            << "message " << i << ": " << shown(*got) << " where " << shown(burst[i]) << " was due";
        if (got->binary) {
            ASSERT_TRUE(got->data == burst[i].data)
                << "message " << i << ": " << shown(*got) << " where " << shown(burst[i]) << " was due";
        } else {
            auto want = nlohmann::json::parse(burst[i].data);
            want["from"] = sender;
            ASSERT_EQ(nlohmann::json::parse(got->data), want) << "message " << i;
        }
    }
}

}  // namespace tovrel::test
