// CPace for the browser client's tests to compare with, one JSON object a line on stdin
// and stdout. Test inputs only: never a real PIN.
//   {"prs", "ci", "sid", "ya", "yb", "ada", "adb"} (hex): prints every step's result as hex.
//   {"mode": "requester", "pin", "my_id", "target_id", "my_pub"}: a PIN proof's requester:
//     prints {"opening"}; reads {"y", "pub", "dh"} (y base64, dh hex), prints {"mac"};
//     reads {"mac"}, prints {"confirmed", "key"} (key hex).
//   {"mode": "target", "opening", "pin", "requester_id", "my_id", "requester_pub", "my_pub",
//    "dh"}: prints {"y"}; reads {"mac"}, prints {"confirmed", "mac", "key"}.
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "core/crypto/cpace.hpp"
#include "core/crypto/pin_proof.hpp"
#include "core/crypto/seal.hpp"

namespace {

using namespace tovrel;

// Two digits make one byte: "ff0a" gives 255, 10. An empty string gives no bytes, so a field may
// be present but empty.
Bytes from_hex(const std::string& hex) {
    if (hex.size() % 2) throw std::runtime_error("odd hex length");
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

// The high four bits come first: 0xa3 gives 'a' (10), then '3'.
std::string to_hex(cpace::View bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The length is checked before the copy, which would otherwise run past the fixed-size array or
// leave part of it zero.
cpace::Scalar scalar(const Bytes& b) {
    cpace::Scalar s{};
    if (b.size() != s.size()) throw std::runtime_error("a scalar is 32 bytes");
    std::copy(b.begin(), b.end(), s.begin());
    return s;
}

SessionKey session_key(const std::string& hex) {
    const Bytes b = from_hex(hex);
    SessionKey k{};
    if (b.size() != k.size()) throw std::runtime_error("a key is 32 bytes");
    std::copy(b.begin(), b.end(), k.begin());
    return k;
}

// End of input, an overlong line and malformed JSON all throw, which ends the tool through main's
// handler.
nlohmann::json next_line() {
    std::string line;
    if (!std::getline(std::cin, line) || line.size() > 64 * 1024) throw std::runtime_error("no input line");
    return nlohmann::json::parse(line);
}

// std::endl flushes, so the other side, which needs this answer before it can write its next line,
// gets it at once. The ordered type prints keys in the order given.
void say(const nlohmann::ordered_json& out) { std::cout << out.dump() << std::endl; }

// The steps must run in this order on one object: the opening goes out, the target's share comes
// back, reply turns it into our tag, and confirm checks the target's tag.
void requester(const nlohmann::json& in) {
    PinProofRequester r(in.at("pin").get<std::string>(), in.at("my_id").get<std::string>(),
                        in.at("target_id").get<std::string>(), in.at("my_pub").get<std::string>());
    say({{"opening", r.opening()}});
    const auto share = next_line();
    const Bytes y = base64_decode(share.at("y").get<std::string>());
    // When reply refuses the share, the tag stays zeroed and is sent anyway, so the exchange still
    // runs to its last line. Other errors, such as a missing field, are not caught here and end
    // the tool.
    ProofTag ta{};
    try {
        ta = r.reply(y, share.at("pub").get<std::string>(), session_key(share.at("dh").get<std::string>()));
    } catch (const cpace::CpaceError&) {
    }
    say({{"mac", base64_encode(ta)}});
    const Bytes tb = base64_decode(next_line().at("mac").get<std::string>());
    const bool ok = r.confirm(tb);
    // The key is dereferenced only after confirm succeeded; otherwise an empty string is printed.
    say({{"confirmed", ok}, {"key", ok ? to_hex(*r.key()) : ""}});
}

// The counterpart of requester: the opening is already in the first line, so this side answers
// with its share and then waits for the requester's tag.
void target(const nlohmann::json& in) {
    PinProofTarget t(in.at("opening").get<std::string>(), in.at("pin").get<std::string>(),
                     in.at("requester_id").get<std::string>(), in.at("my_id").get<std::string>(),
                     in.at("requester_pub").get<std::string>(), in.at("my_pub").get<std::string>(),
                     session_key(in.at("dh").get<std::string>()));
    say({{"y", base64_encode(t.share())}});
    const Bytes ta = base64_decode(next_line().at("mac").get<std::string>());
    // Our own tag and the key are given out only once the requester's tag has been confirmed; a
    // wrong PIN yields empty strings.
    const bool ok = t.confirm(ta);
    say({{"confirmed", ok}, {"mac", ok ? base64_encode(t.tag()) : ""}, {"key", ok ? to_hex(t.key()) : ""}});
}

}  // namespace

int main() {
    try {
        const auto in = next_line();
        // Without a "mode" the default is an empty string, so neither branch is taken and the line
        // is treated as a set of test inputs.
        if (in.value("mode", "") == "requester") return requester(in), 0;
        if (in.value("mode", "") == "target") return target(in), 0;
        // at() throws on a missing name, so all seven inputs must be present, even if empty.
        auto field = [&](const char* name) { return from_hex(in.at(name).get<std::string>()); };
        const Bytes prs = field("prs"), ci = field("ci"), sid = field("sid"), ada = field("ada"), adb = field("adb");
        const cpace::Scalar ya = scalar(field("ya")), yb = scalar(field("yb"));

        const cpace::Point g = cpace::calculate_generator(prs, ci, sid);
        const cpace::Point big_ya = cpace::scalar_mult(ya, g);
        const cpace::Point big_yb = cpace::scalar_mult(yb, g);
        // Computed from A's side only: ya times (yb times g) is the same point as yb times (ya
        // times g).
        const cpace::Point k = cpace::scalar_mult(ya, big_yb);
        // A's share and data go before B's; both sides must use the same order to reach the same
        // key.
        const cpace::Isk isk = cpace::intermediate_key(sid, k, big_ya, ada, big_yb, adb);
        nlohmann::ordered_json out;
        out["generator_string"] = to_hex(cpace::generator_string(prs, ci, sid));
        out["g"] = to_hex(g);
        out["Ya"] = to_hex(big_ya);
        out["Yb"] = to_hex(big_yb);
        out["K"] = to_hex(k);
        out["ISK"] = to_hex(isk);
        std::cout << out.dump() << "\n";
        return 0;
    } catch (const std::exception& e) {
        // Errors go to stderr, keeping stdout to JSON lines; the caller sees the failure by exit
        // status 1.
        std::cerr << "cpace_tool: " << e.what() << "\n";
        return 1;
    }
}
