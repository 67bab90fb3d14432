// Reading the library's XML text as the gateway does, and the text a UTF-8
// message becomes on its way there.
#include "gateway_text.h"

#include <cstdlib>
#include <cstring>
#include <optional>

#include "communicator.h"
#include "unicode_text.h"

namespace kalvex::messaging {
namespace {

// The Windows-1250 byte of `c`, or nullopt when the code page has none.
std::optional<char> Windows1250Byte(char32_t c) {
    // Windows-1250 agrees with ASCII below 0x80, so only higher characters need the conversion
    // through UTF-8.
    if (c < 0x80) {
        return static_cast<char>(c);
    }
    std::string utf8;
    AppendUtf8(c, utf8);
    const auto bytes = Utf8AsWindows1250(utf8);
    if (!bytes || bytes->size() != 1) {
        return std::nullopt;
    }
    return (*bytes)[0];
}

}  // namespace

GatewayText AsTheGatewayReadsIt(const std::string& prepared) {
    struct Entity {
        const char* name;
        char c;
    };
    static constexpr Entity kEntities[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    GatewayText text;
    std::size_t i = 0;
    while (i < prepared.size()) {
        // The cast keeps a byte above 0x7F from being sign-extended into a huge code point where
        // char is signed.
        char32_t c = static_cast<unsigned char>(prepared[i]);
        std::size_t length = 1;
        if (c == '&') {
            for (const Entity& entity : kEntities) {
                // Each name includes its "&" and ";", and the whole entity is skipped at once, so
                // the result is not decoded again: "&amp;lt;" becomes the text "&lt;", not "<".
                if (prepared.compare(i, std::strlen(entity.name), entity.name) == 0) {
                    c = static_cast<unsigned char>(entity.c);
                    length = std::strlen(entity.name);
                }
            }
            const std::size_t end = prepared.find(';', i);
            // A length still at 1 means that no named entity matched. For "&#8230;" strtoul stops
            // at the ";", giving U+2026, and the length is 7. An "&" that starts neither form
            // counts as itself.
            if (length == 1 && prepared.compare(i, 2, "&#") == 0 && end != std::string::npos) {
                c = static_cast<char32_t>(std::strtoul(prepared.c_str() + i + 2, nullptr, 10));
                length = end + 1 - i;
            }
        }
        AppendUtf8(c, text.utf8);
        ++text.characters;
        i += length;
    }
    return text;
}

std::string SendableText(const std::string& utf8) {
    std::string text;
    for (const char32_t c : CodePoints(utf8)) {
        // Each code point gives exactly one character, its own or "?", so the replacement does not
        // change the character count.
        if (c != 0xFFFD && Windows1250Byte(c)) {
            AppendUtf8(c, text);
        } else {
            text += '?';
        }
    }
    return text;
}

std::string GatewayReading(const std::string& utf8) {
    // SendableText has already replaced whatever has no Windows-1250 byte, so the empty fallback
    // is not the expected path.
    const std::string windows1250 = Utf8AsWindows1250(SendableText(utf8)).value_or(std::string());
    return AsTheGatewayReadsIt(Communicator::PrepareText(windows1250)).utf8;
}

}  // namespace kalvex::messaging
