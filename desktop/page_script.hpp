#pragma once
// Small pieces of main-page script. Every value goes in as a string literal that can
// neither break out of the script nor close a script element.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/json.hpp"

namespace tovrel {

// A script string literal of any text; bytes that are not UTF-8 become U+FFFD.
std::string page_literal(std::string_view text);

// document.getElementById(<id>).textContent = <text>;
std::string set_text_js(std::string_view id, std::string_view text);
// show(<view>);
std::string show_js(std::string_view view);
// setStatus(<kind>, <text>);
std::string set_status_js(std::string_view kind, std::string_view text);

// What a page update replaces when it only replaces one value: "text:" and the literal of
// the element ID for a lone set_text_js, "status" for a lone set_status_js; "" for any
// other script. A newer update with the same key makes a waiting older one pointless.
std::string value_key(std::string_view js);

// The text without its single quote characters.
std::string without_single_quotes(std::string_view text);

// got × 100 ÷ size (÷ 1 when size is 0), rounded to the nearest integer, halves to even.
std::uint64_t percent(std::uint64_t got, std::uint64_t size);

// The text with %s replaced by `value` and %% by %.
std::string format_text(std::string_view pattern, std::string_view value);

// "รหัสยืนยัน 482 913" for the six-digit verification code; "" for anything else.
std::string code_text(std::string_view code);

}  // namespace tovrel
