/*
 * Packs and unpacks the texts that nodes and the rule script exchange. Decoding copies no text:
 * the results are views, so the envelope, payload or reply they came from must outlive them.
 * Malformed input gives no result, or is passed over in a script reply.
 */
#include "server/cluster/envelope.hpp"

#include "server/cluster/redis_client.hpp"

#include <hiredis/hiredis.h>

#include <charconv>

namespace tovrel::cluster {
namespace {

// `s` cut at the first `parts - 1` separators; the last part keeps the rest.
std::vector<std::string_view> split(std::string_view s, char by, std::size_t parts) {
    std::vector<std::string_view> out;
    while (out.size() + 1 < parts) {
        const auto at = s.find(by);
        // Too few separators give fewer parts, which the callers notice by the size.
        if (at == s.npos) break;
        out.push_back(s.substr(0, at));
        s.remove_prefix(at + 1);
    }
    out.push_back(s);
    return out;
}

}  // namespace

std::string encode_envelope(char kind, std::string_view device, std::string_view conn, std::string_view payload) {
    std::string e;
    // The 3 extra bytes are the kind and two newlines: 't', "d1", "c7" and "hi" take 2 + 2 + 2 + 3
    // = 9.
    e.reserve(device.size() + conn.size() + payload.size() + 3);
    e += kind;
    e += device;
    e += '\n';
    e += conn;
    e += '\n';
    e += payload;
    return e;
}

std::optional<Delivery> decode_envelope(std::string_view envelope) {
    if (envelope.empty()) return std::nullopt;
    // Cut into three at most, so a payload may itself hold newlines.
    auto parts = split(envelope.substr(1), '\n', 3);
    if (parts.size() != 3) return std::nullopt;
    return Delivery{envelope[0], parts[0], parts[1], {}, parts[2]};
}

std::optional<RouteUpdate> parse_route(std::string_view payload) {
    auto f = split(payload, '|', 6);
    if (f.size() != 6) return std::nullopt;
    RouteUpdate r;
    auto [end, ec] = std::from_chars(f[0].data(), f[0].data() + f[0].size(), r.version);
    // from_chars stops at the first character that is no digit, so "12x" fails the end check; a
    // number too big for the type sets ec.
    if (ec != std::errc() || end != f[0].data() + f[0].size() || r.version == 0) return std::nullopt;
    r.state = f[1];
    r.peer = f[2];
    r.node = f[3];
    r.conn = f[4];
    r.shares = f[5] == "1";
    return r;
}

std::vector<Delivery> read_script_reply(const redisReply* reply) {
    std::vector<Delivery> out;
    if (!reply || reply->type != REDIS_REPLY_ARRAY) return out;
    for (std::size_t i = 0; i < reply->elements; ++i) {
        const redisReply* item = reply->element[i];
        if (!item || item->type != REDIS_REPLY_ARRAY || item->elements != 5) continue;
        auto part = [&](std::size_t n) { return text_of(item->element[n]); };  // "" for a non-string
        if (part(0).size() != 1) continue;
        out.push_back({part(0)[0], part(1), part(2), part(3), part(4)});
    }
    return out;
}

}  // namespace tovrel::cluster
