/*
 * Pins the exact text the JSON helpers write and the input they refuse. Writer cases compare whole
 * strings, so spacing, escapes, member order and number format are all fixed; random doubles then
 * check that nothing is lost on reading back. The remaining tests cover truthiness, strings
 * written for a page script, and the reader's depth bound, which is checked by writing the parsed
 * value out again. Refusals are expected as std::invalid_argument throughout, and the tests share
 * no state.
 */
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "core/base/json.hpp"

namespace tovrel {
namespace {

struct WriterCase {
    const char* name;
    Json value;
    std::string expected;
};

// The keys go in out of alphabetical order at both levels (z before a, type before t), so an
// object that sorted its members would fail the comparison.
Json ordered_object() {
    Json o = Json::object();
    o["z"] = 1;
    o["a"] = Json::array({true, false, nullptr});
    o["m"] = Json::object();
    o["m"]["type"] = "x";
    o["m"]["t"] = Json::array();
    return o;
}

TEST(JsonWriter, WritesTheClientStyleByteForByte) {
    // Output is ASCII apart from what the input holds in ASCII, with a space after each comma and
    // colon. Characters past U+FFFF become a surrogate pair: U+1F600 less 0x10000 is 0xF600,
    // giving d83d and de00. Floats keep a ".0" when whole, and use an exponent of at least two
    // digits at 1e-05 and below and at 1e16 and above. The control characters need an explicit
    // length because the first is a NUL.
    const WriterCase cases[] = {
        {"ascii", "hello world", R"("hello world")"},
        {"thai", "สวัสดี", R"("\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35")"},
        {"latin", "café", R"("caf\u00e9")"},
        {"emoji", "a😀b", R"("a\ud83d\ude00b")"},
        {"last code point", "\xF4\x8F\xBF\xBF", R"("\udbff\udfff")"},
        {"bmp edge", "\xEF\xBF\xBF", R"("\uffff")"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other controls", std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
        {"del and slash stay", "\x7f/", "\"\x7f/\""},
        {"quotes and backslashes", R"(say "hi" \ \\)", R"("say \"hi\" \\ \\\\")"},
        {"empty string", "", R"("")"},
        {"empty object", Json::object(), "{}"},
        {"empty array", Json::array(), "[]"},
        {"nested empties", Json::array({Json::array(), Json::object()}), "[[], {}]"},
        {"member order kept", ordered_object(), R"({"z": 1, "a": [true, false, null], "m": {"type": "x", "t": []}})"},
        {"non-ascii key", Json::object({{"ชื่อ", 1}}), R"({"\u0e0a\u0e37\u0e48\u0e2d": 1})"},
        {"null", nullptr, "null"},
        {"zero", 0, "0"},
        {"negative", -42, "-42"},
        {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
        {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
        {"half", 0.5, "0.5"},
        {"whole float", 1.0, "1.0"},
        {"hundred float", 100.0, "100.0"},
        {"tenth", 0.1, "0.1"},
        {"negative zero", -0.0, "-0.0"},
        {"fraction", 123456.789, "123456.789"},
        {"small fixed", 0.0001, "0.0001"},
        {"small exponent", 1e-05, "1e-05"},
        {"small mantissa", 2.5e-07, "2.5e-07"},
        {"largest fixed", 1e15, "1000000000000000.0"},
        {"large exponent", 1e16, "1e+16"},
        {"huge", 1.5e300, "1.5e+300"},
        {"max double", std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
        {"denormal", 5e-324, "5e-324"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_json(c.value), c.expected) << c.name;
}

TEST(JsonWriter, FloatsReadBackExactly) {
    // A fixed seed gives the same doubles on every run, so a failure can be repeated.
    std::mt19937_64 rng(7);
    for (int i = 0; i < 100000; ++i) {
        double d;
        const std::uint64_t bits = rng();
        // Random bits rather than a uniform range of values, so that tiny, huge and denormal
        // exponents all turn up.
        std::memcpy(&d, &bits, sizeof d);
        // Infinities and NaNs, about one pattern in 2048, have no JSON form.
        if (!std::isfinite(d)) continue;
        const std::string text = write_json(d);
        const Json back = Json::parse(text);
        // Without a fraction or an exponent in the text, a whole value would read back as an
        // integer.
        ASSERT_TRUE(back.is_number_float()) << text;
        // Exact equality, with no tolerance. It treats -0.0 and 0.0 as equal, so the sign of zero
        // rests on the table above.
        ASSERT_EQ(back.get<double>(), d) << text;
    }
}

TEST(JsonWriter, RefusesWhatJsonCannotCarry) {
    const std::string bad_utf8[] = {
        "\xff",              // never a UTF-8 byte
        "\xc0\xaf",          // overlong "/"
        "\xe0\x80\xaf",      // overlong, three bytes
        "\xed\xa0\x80",      // a surrogate
        "\xf4\x90\x80\x80",  // past U+10FFFF
        "ab\xe0\xb8",        // cut short
        "\x80",              // a lone continuation byte
    };
    for (const auto& s : bad_utf8) {
        EXPECT_THROW(write_json(s), std::invalid_argument);
        // Keys must be checked as well as values.
        EXPECT_THROW(write_json(Json::object({{s, 1}})), std::invalid_argument);
    }
    EXPECT_THROW(write_json(std::numeric_limits<double>::quiet_NaN()), std::invalid_argument);
    // Inside an array, so the check has to reach nested values too.
    EXPECT_THROW(write_json(Json::array({std::numeric_limits<double>::infinity()})), std::invalid_argument);
}

TEST(JsonTruth, FollowsTheTruthRule) {
    // A null pointer counts as false, as a JSON null does.
    EXPECT_FALSE(truthy(nullptr));
    // Zero appears as signed, unsigned and float, since Json stores the three as different kinds.
    for (const Json& falsy :
         {Json(false), Json(nullptr), Json(0), Json(0u), Json(0.0), Json(""), Json::array(), Json::object()})
        EXPECT_FALSE(truthy(&falsy)) << falsy.dump();
    // Strings and containers count by being non-empty, whatever they hold: "0", [0] and {"ok":
    // false} are all true.
    for (const Json& truthy_value : {Json(true), Json(1), Json(-1), Json(0.5), Json("0"), Json(" "), Json::array({0}),
                                     Json::object({{"ok", false}})})
        EXPECT_TRUE(truthy(&truthy_value)) << truthy_value.dump();
}

// "<" is escaped so that the text cannot close the script element around it; ">" can stay as it
// is.
TEST(JsString, IsSafeInsideAPageScript) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"</script><script>alert(1)</script>", R"("\u003c/script>\u003cscript>alert(1)\u003c/script>")"},
        {"\xE2\x80\xA8 and \xE2\x80\xA9", R"("\u2028 and \u2029")"},
        {R"(it's "quoted")", R"("it's \"quoted\"")"},
        {R"(C:\Users\me)", R"("C:\\Users\\me")"},
        {"line\nbreak", R"("line\nbreak")"},
        {"ไฟล์.txt", R"("\u0e44\u0e1f\u0e25\u0e4c.txt")"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(js_string(c.in), c.out);
        // The escapes change only the spelling: parsed as JSON, the literal gives back the input.
        EXPECT_EQ(Json::parse(js_string(c.in)).get<std::string>(), c.in);
    }
}

TEST(JsonReader, RefusesNestingPastTheBoundAndReadsTheRest) {
    // Even levels are arrays and odd ones objects, so both kinds count towards the depth:
    // nested(3) is [{"k": [1]}]. The spacing matches write_json, which lets the round trip below
    // compare text.
    auto nested = [](std::size_t depth, const std::string& inner = "1") {
        std::string open, close;
        for (std::size_t i = 0; i < depth; ++i) {
            open += i % 2 ? "{\"k\": " : "[";
            close.insert(0, i % 2 ? "}" : "]");
        }
        return open + inner + close;
    };
    // The bound itself is still allowed; one level more is not.
    EXPECT_EQ(write_json(read_json(nested(max_json_depth))), nested(max_json_depth));
    EXPECT_THROW(read_json(nested(max_json_depth + 1)), std::invalid_argument);
    EXPECT_THROW(read_json(std::string(8 << 20, '[')), std::invalid_argument);  // refused unparsed
    // Brackets inside strings, escaped quotes included, are text.
    const std::string in_text = "\"" + std::string(200, '[') + "\\\"" + std::string(200, '{') + "\"";
    // 200 brackets, one quote and 200 braces: the escaped quote counts once. A scan that ended the
    // string at that quote would take the braces after it for nesting.
    EXPECT_EQ(read_json(in_text).get<std::string>().size(), 401u);
    EXPECT_EQ(read_json(nested(3, in_text))[0]["k"][0].get<std::string>().size(), 401u);
    // Not JSON at all is the same kind of failure.
    for (const char* bad : {"", "{", "[1,]", "nul", "\"\xff\""})
        EXPECT_THROW(read_json(bad), std::invalid_argument) << bad;
}

}  // namespace
}  // namespace tovrel
