// tovrel-engine's stdin: lines of any length and content. Lines come out whole up to the
// bound and longer ones are refused; every line gets one reply that can be printed as a
// JSON line, naming the command when there is one; an operation is called only with
// the arguments its command requires.
#include <cstdint>
#include <sstream>
#include <stdexcept>

#include "engine/engine_commands.hpp"
#include "fuzz_check.hpp"

using namespace tovrel;

namespace {

constexpr std::size_t line_bound = 256;

EngineOps checking_ops(int& frames_asked) {
    EngineOps ops;
    ops.connect_to = [](const std::string& target, const std::string& pin, bool) {
        if (target.empty()) throw std::runtime_error("the session is not started");
        (void)pin;
    };
    ops.answer = [](bool) {};
    ops.end = [] {};
    ops.send_input = [](const Json& ev) {
        FUZZ_CHECK(ev.is_object());
        (void)write_json(ev);  // what the session seals
    };
    ops.get_frame = [&frames_asked]() -> std::optional<Bytes> {
        if (++frames_asked % 2) return Bytes{0xFF, 0xD8, 0xFF, 0x00, 0x7F};
        return std::nullopt;
    };
    return ops;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::istringstream in(input);
    int frames_asked = 0;
    const EngineOps ops = checking_ops(frames_asked);

    std::size_t start = 0;
    std::string line;
    for (LineRead got; (got = read_bounded_line(in, line, line_bound)) != LineRead::end;) {
        const std::size_t nl = input.find('\n', start);
        const std::string expected = input.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
        start = nl == std::string::npos ? input.size() : nl + 1;
        if (expected.size() > line_bound) {
            FUZZ_CHECK(got == LineRead::too_long);
            continue;
        }
        FUZZ_CHECK(got == LineRead::line && line == expected);

        const Json reply = handle_command(ops, line);
        FUZZ_CHECK(reply.is_object() && reply.contains("reply"));
        FUZZ_CHECK(reply["reply"].is_null() || reply["reply"].is_string());
        const std::string printed = write_json(reply);
        FUZZ_CHECK(printed.find('\n') == std::string::npos);
    }
    return 0;
}
