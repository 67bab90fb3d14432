// Decoding and encoding UTF-8, and converting between UTF-8 and Windows-1250.
#include "unicode_text.h"

#include "windows1250.h"

namespace kalvex::messaging {
namespace {

// Stands in for each byte that Decode refuses. Septets finds no place for it in the 7-bit
// alphabet, so one bad byte makes CountSmsLength count the whole text as UCS-2.
constexpr char32_t kReplacementCharacter = 0xFFFD;

// The code point at `utf8[i]` and its byte length; length 0 when no valid
// sequence starts there.
std::pair<char32_t, std::size_t> Decode(const std::string& utf8, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(utf8[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) {
        return {lead, 1};
    }
    // 0x80 to 0xBF only continue a sequence, 0xC0 and 0xC1 could only start overlong forms, and
    // 0xF5 and up would pass U+10FFFF, so none of them may lead.
    const std::size_t length = lead >= 0xF5   ? 0
                               : lead >= 0xF0 ? 4
                               : lead >= 0xE0 ? 3
                               : lead >= 0xC2 ? 2
                                              : 0;
    // Checked before any continuation byte is read, so a sequence cut off by the end of the text
    // is refused, not read past the end.
    if (length == 0 || i + length > utf8.size()) {
        return {0, 0};
    }
    // The mask keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
    // starts as 0x2, becomes 0x82, then 0x20AC.
    char32_t c = lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) {
            return {0, 0};
        }
        c = c << 6 | (byte(i + k) & 0x3F);
    }
    const char32_t smallest = length == 2 ? 0x80 : length == 3 ? 0x800 : 0x10000;
    // Well-formed bits can still be invalid: E0 80 80 is an overlong zero, ED A0 80 a surrogate,
    // F4 90 80 80 is above U+10FFFF.
    if (c < smallest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return {0, 0};
    }
    return {c, length};
}

}  // namespace

std::vector<char32_t> CodePoints(const std::string& utf8) {
    std::vector<char32_t> points;
    std::size_t i = 0;
    while (i < utf8.size()) {
        const auto [c, length] = Decode(utf8, i);
        points.push_back(length == 0 ? kReplacementCharacter : c);
        // A refused byte advances by one, so the loop always ends and picks up at the next good
        // lead: E2 82 41 gives U+FFFD, U+FFFD, 'A'.
        i += length == 0 ? 1 : length;
    }
    return points;
}

bool IsValidUtf8(const std::string& text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t length = Decode(text, i).second;
        if (length == 0) {
            return false;
        }
        i += length;
    }
    return true;
}

void AppendUtf8(char32_t c, std::string& out) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string Windows1250AsUtf8(const std::string& text) {
    std::string utf8;
    for (const char byte : text) {
        const char32_t c = Windows1250CodePoint(static_cast<unsigned char>(byte));
        // A code point of 0 marks an unassigned byte, except for the NUL byte itself, which really
        // is U+0000.
        AppendUtf8(c == 0 && byte != '\0' ? kReplacementCharacter : c, utf8);
    }
    return utf8;
}

std::optional<std::string> Utf8AsWindows1250(const std::string& utf8) {
    std::string text;
    for (const char32_t c : CodePoints(utf8)) {
        bool found = false;
        // The table is searched backwards, from code point to byte. Ascending order matters for
        // U+0000: byte 0 matches before an unassigned byte, which also reports 0.
        for (unsigned byte = 0; byte < 256 && !found; ++byte) {
            if (Windows1250CodePoint(static_cast<unsigned char>(byte)) == c) {
                text += static_cast<char>(byte);
                found = true;
            }
        }
        if (!found) {
            return std::nullopt;
        }
    }
    return text;
}

}  // namespace kalvex::messaging
