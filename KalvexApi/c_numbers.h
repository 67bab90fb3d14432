// Numbers out of gateway texts, read the way the C library reads them in the
// "C" locale, whatever locale the host program has set.
#pragma once

#include <cstdint>
#include <string>

namespace kalvex {

// atof semantics: leading white space, a sign, digits with an optional
// fraction after a point and an optional exponent (also "inf", "nan" and hex
// forms); conversion stops at the first character that does not fit; 0.0 when
// no number starts the text.
double ParseDecimal(const std::string& text);

// atoi semantics: leading white space, a sign and decimal digits, up to the
// first other character; 0 when no number starts the text. Values beyond the
// 32-bit range are clamped to it.
std::int32_t ParseInteger(const std::string& text);

}  // namespace kalvex
