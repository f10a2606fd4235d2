#pragma once
// UTF-8 <-> UTF-16 for the wide Win32 calls. Invalid input is replaced, never trusted.
#include <string>
#include <string_view>

namespace tovrel::win {

std::wstring to_utf16(std::string_view utf8);
std::string to_utf8(std::wstring_view utf16);

}  // namespace tovrel::win
