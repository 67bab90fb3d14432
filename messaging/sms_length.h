// How long a text is as SMS, by the standard GSM 03.38 count: in the 7-bit
// alphabet one part holds 160 characters and each part of a longer text 153,
// with ^ { } \ [ ] ~ | and the euro sign counting two; a character outside
// that alphabet makes the whole text UCS-2, 70 per part, 67 per part of a
// longer one. A pair that counts two is never split between parts. The
// gateway's own count may differ.
#pragma once

#include <cstddef>
#include <string>

namespace kalvex::messaging {

struct SmsLength {
    std::size_t characters = 0;  // code points
    std::size_t units = 0;       // septets (7-bit) or UTF-16 code units (UCS-2)
    std::size_t parts = 0;       // 0 only for an empty text
    bool sevenBit = true;        // false: UCS-2
};

// The length of UTF-8 text `utf8` (a byte that is not valid UTF-8 counts as
// one character outside the alphabet).
SmsLength CountSmsLength(const std::string& utf8);

}  // namespace kalvex::messaging
