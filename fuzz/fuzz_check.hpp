#pragma once
// Properties the targets check. A broken one aborts, which libFuzzer reports as a crash
// with the input, and which fails the replay test.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond)                                                                        \
    do {                                                                                        \
        if (!(cond)) {                                                                          \
            std::fprintf(stderr, "fuzz check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                       \
        }                                                                                       \
    } while (0)

namespace tovrel::fuzz {

// The input as text, without copying.
inline std::string_view as_text(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Splits scripted inputs into lines ("\n"), so seeds stay readable and editable.
class Lines {
public:
    explicit Lines(std::string_view text) : rest_(text) {}
    bool next(std::string_view& line) {
        if (rest_.empty()) return false;
        const auto nl = rest_.find('\n');
        line = rest_.substr(0, nl);
        rest_ = nl == std::string_view::npos ? std::string_view{} : rest_.substr(nl + 1);
        return true;
    }

private:
    std::string_view rest_;
};

// The first word of `line` (up to a space) and what follows it.
inline std::string_view take_word(std::string_view& line) {
    const auto sp = line.find(' ');
    const std::string_view word = line.substr(0, sp);
    line = sp == std::string_view::npos ? std::string_view{} : line.substr(sp + 1);
    return word;
}

}  // namespace tovrel::fuzz
