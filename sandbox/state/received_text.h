// What the inbox shows of a send request: its text and recipient in UTF-8,
// and the mistakes in it that integrators make.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kalvex::sandbox::state {

struct ReceivedText {
    std::string text;          // the <text> element, entities decoded
    std::string receivedText;  // the element's characters as they came, markup kept
    std::string recipient;     // the <recipient> element, entities decoded
    std::vector<std::string> warnings;
};

// Reads `body` in the encoding its XML declaration names (UTF-8 when it names
// none) and converts it to UTF-8; a byte sequence that is not valid there
// becomes U+FFFD. Warns of a content type other than text/xml, a body not
// valid in its declared encoding (or one not known), raw bytes above 0x7F
// in the text element, and markup inside it. Never throws for any input.
ReceivedText ReadReceivedText(std::string_view body, std::string_view contentType);

// `text` with every byte sequence that is not UTF-8 replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// Windows-1250 bytes (the gateway's texts) as UTF-8.
std::string Utf8FromWindows1250(std::string_view text);

}  // namespace kalvex::sandbox::state
