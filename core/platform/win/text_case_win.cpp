#include "core/platform/text_case.hpp"

#include <windows.h>

namespace tovrel {

char32_t lower_case(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
    if (c < 0x80 || c > 0x10ffff) return c;
    wchar_t in[2];
    int n = 1;
    if (c >= 0x10000) {
        in[0] = static_cast<wchar_t>(0xd800 + ((c - 0x10000) >> 10));
        in[1] = static_cast<wchar_t>(0xdc00 + ((c - 0x10000) & 0x3ff));
        n = 2;
    } else {
        in[0] = static_cast<wchar_t>(c);
    }
    wchar_t out[4] = {};
    const int got = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE, in, n, out, 4, nullptr, nullptr, 0);
    if (got == 1 && (out[0] < 0xd800 || out[0] > 0xdfff)) return out[0];
    if (got == 2 && out[0] >= 0xd800 && out[0] <= 0xdbff && out[1] >= 0xdc00 && out[1] <= 0xdfff)
        return 0x10000 + ((static_cast<char32_t>(out[0]) - 0xd800) << 10) + (static_cast<char32_t>(out[1]) - 0xdc00);
    return c;
}

}  // namespace tovrel
