// Counting a text in GSM 03.38 characters and SMS parts.
#include "sms_length.h"

#include <algorithm>
#include <vector>

#include "unicode_text.h"

namespace kalvex::messaging {
namespace {

constexpr std::size_t kSinglePart7Bit = 160;
constexpr std::size_t kPartOfLong7Bit = 153;
constexpr std::size_t kSinglePartUcs2 = 70;
constexpr std::size_t kPartOfLongUcs2 = 67;

// The characters of the default alphabet beyond printable ASCII other than
// the backquote and those of the extension table.
constexpr char32_t kBasicBeyondAscii[] = {
    0x00A1, 0x00A3, 0x00A4, 0x00A5, 0x00A7, 0x00BF, 0x00C4, 0x00C5, 0x00C6, 0x00C7,
    0x00C9, 0x00D1, 0x00D6, 0x00D8, 0x00DC, 0x00DF, 0x00E0, 0x00E4, 0x00E5, 0x00E6,
    0x00E8, 0x00E9, 0x00EC, 0x00F1, 0x00F2, 0x00F6, 0x00F8, 0x00F9, 0x00FC, 0x0393,
    0x0394, 0x0398, 0x039B, 0x039E, 0x03A0, 0x03A3, 0x03A6, 0x03A8, 0x03A9,
};

// Septets of `c` in the default alphabet: 1, 2 (the extension table) or 0
// when it has none.
std::size_t Septets(char32_t c) {
    switch (c) {
        case '^':
        case '{':
        case '}':
        case '\\':
        case '[':
        case ']':
        case '~':
        case '|':
        case '\f':
        case 0x20AC:  // euro sign
            return 2;
        case '\n':
        case '\r':
            return 1;
        case '`':
            return 0;
        default:
            break;
    }
    if (c >= 0x20 && c < 0x7F) {
        return 1;
    }
    return std::find(std::begin(kBasicBeyondAscii), std::end(kBasicBeyondAscii), c) !=
                   std::end(kBasicBeyondAscii)
               ? 1
               : 0;
}

// Parts holding `sizes` (the units of each character) in order, `single`
// units in a text of one part, `perPart` in each part of a longer one; a
// character is never split.
std::size_t Parts(const std::vector<std::size_t>& sizes, std::size_t total, std::size_t single,
                  std::size_t perPart) {
    if (total == 0) {
        return 0;
    }
    if (total <= single) {
        return 1;
    }
    std::size_t parts = 1;
    std::size_t used = 0;
    for (const std::size_t size : sizes) {
        if (used + size > perPart) {
            ++parts;
            used = 0;
        }
        used += size;
    }
    return parts;
}

}  // namespace

SmsLength CountSmsLength(const std::string& utf8) {
    const std::vector<char32_t> points = CodePoints(utf8);
    SmsLength length;
    length.characters = points.size();
    std::vector<std::size_t> sizes;
    sizes.reserve(points.size());
    for (const char32_t c : points) {
        const std::size_t septets = Septets(c);
        if (septets == 0) {
            length.sevenBit = false;
            break;
        }
        sizes.push_back(septets);
    }
    if (!length.sevenBit) {
        sizes.clear();
        for (const char32_t c : points) {
            sizes.push_back(c > 0xFFFF ? 2 : 1);
        }
    }
    for (const std::size_t size : sizes) {
        length.units += size;
    }
    length.parts = length.sevenBit ? Parts(sizes, length.units, kSinglePart7Bit, kPartOfLong7Bit)
                                   : Parts(sizes, length.units, kSinglePartUcs2, kPartOfLongUcs2);
    return length;
}

}  // namespace kalvex::messaging
