// CPace's steps for given inputs, for the browser client's tests to compare with:
// reads one JSON object of hex fields (prs, ci, sid, ya, yb, ada, adb) on stdin and
// prints the results of every step as hex. Test inputs only: never a real PIN.
#include <iostream>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "core/crypto/cpace.hpp"

namespace {

using namespace tovrel;

Bytes from_hex(const std::string& hex) {
    if (hex.size() % 2) throw std::runtime_error("odd hex length");
    Bytes out;
    for (std::size_t i = 0; i < hex.size(); i += 2)
        out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string to_hex(cpace::View bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

cpace::Scalar scalar(const Bytes& b) {
    cpace::Scalar s{};
    if (b.size() != s.size()) throw std::runtime_error("a scalar is 32 bytes");
    std::copy(b.begin(), b.end(), s.begin());
    return s;
}

}  // namespace

int main() {
    try {
        std::string line;
        if (!std::getline(std::cin, line) || line.size() > 64 * 1024) throw std::runtime_error("no input line");
        const auto in = nlohmann::json::parse(line);
        auto field = [&](const char* name) { return from_hex(in.at(name).get<std::string>()); };
        const Bytes prs = field("prs"), ci = field("ci"), sid = field("sid"), ada = field("ada"), adb = field("adb");
        const cpace::Scalar ya = scalar(field("ya")), yb = scalar(field("yb"));

        const cpace::Point g = cpace::calculate_generator(prs, ci, sid);
        const cpace::Point big_ya = cpace::scalar_mult(ya, g);
        const cpace::Point big_yb = cpace::scalar_mult(yb, g);
        const cpace::Point k = cpace::scalar_mult(ya, big_yb);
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
        std::cerr << "cpace_tool: " << e.what() << "\n";
        return 1;
    }
}
