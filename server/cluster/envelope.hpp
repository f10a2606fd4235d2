#pragma once
// What nodes hand each other through Redis, and what the rule script answers: the bytes
// come from Redis, so they are read like any other input (bounded, checked, never trusted
// to be well-formed).
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct redisReply;

namespace tovrel::cluster {

// One thing to do for a device's connection: kind 't' (text), 'b' (binary), 'k' (close),
// 'r' (route update); from the script also 'l' (log line) and 'm' (refusal count), whose
// text is the payload. Views into the bytes it was read from.
struct Delivery {
    char kind = 0;
    std::string_view device, conn, node, payload;
};

// kind, device, connection and payload in one message on a node's channel. `device` and
// `conn` hold no newline (IDs this node made).
std::string encode_envelope(char kind, std::string_view device, std::string_view conn, std::string_view payload);
// Nothing when it is not an envelope (empty, or fewer than two newlines).
std::optional<Delivery> decode_envelope(std::string_view envelope);

// A device's route as the script keeps it: version|state|peer|node|conn|shares.
struct RouteUpdate {
    unsigned long long version = 0;
    std::string_view state, peer, node, conn;
    bool shares = false;
};
// Nothing unless it has six fields and a version that is a whole number above 0.
std::optional<RouteUpdate> parse_route(std::string_view payload);

// The script's reply, in order: each element an array of kind, device, connection, node
// and payload; a part that is no string reads as empty, an element of another shape or
// with a longer kind is skipped.
std::vector<Delivery> read_script_reply(const redisReply* reply);

}  // namespace tovrel::cluster
