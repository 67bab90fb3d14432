// The GSM 03.38 length of a text as sent, and cutting a text to a number of parts.
#include "sent_text.h"

#include <vector>

#include "unicode_text.h"

namespace kalvex::relay {
namespace {

std::string FromCodePoints(const std::vector<char32_t>& codePoints, std::size_t count) {
    std::string text;
    for (std::size_t i = 0; i < count && i < codePoints.size(); ++i) {
        messaging::AppendUtf8(codePoints[i], text);
    }
    return text;
}

}  // namespace

messaging::SmsLength SentLength(const std::string& utf8) {
    return messaging::CountSmsLength(GatewayReading(utf8));
}

CutText CutToParts(const std::string& utf8, std::size_t maxParts) {
    if (maxParts == 0) {
        maxParts = 1;
    }
    CutText result{SendableText(utf8), false};
    if (SentLength(result.text).parts <= maxParts) {
        return result;
    }
    const std::vector<char32_t> codePoints = messaging::CodePoints(result.text);
    // The beginning of `count` characters, blanks at its end dropped, with
    // the marker that costs least.
    auto candidate = [&codePoints](std::size_t count) {
        std::string text = FromCodePoints(codePoints, count);
        text.erase(text.find_last_not_of(" \t\r\n") + 1);
        return text + (SentLength(text).sevenBit ? "..." : "\xE2\x80\xA6");
    };
    // The longest beginning that fits: the length only grows with it.
    std::size_t fits = 0;
    std::size_t tooLong = codePoints.size();
    while (tooLong - fits > 1) {
        const std::size_t middle = fits + (tooLong - fits) / 2;
        if (SentLength(candidate(middle)).parts <= maxParts) {
            fits = middle;
        } else {
            tooLong = middle;
        }
    }
    result.text = candidate(fits);
    result.cut = true;
    return result;
}

}  // namespace kalvex::relay
