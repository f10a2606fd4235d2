#include "core/platform/text_case.hpp"

#include <locale.h>
#include <wctype.h>

namespace tovrel {

char32_t lower_case(char32_t c) {
    static locale_t unicode = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    if (unicode) return static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), unicode));
    return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c;
}

}  // namespace tovrel
