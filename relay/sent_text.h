// A message text as it reaches the gateway: the relay takes UTF-8, sends
// Windows-1250 through the library, and the library reduces the Czech
// letters to plain ASCII and writes every other character above 0x7F as an
// XML character reference, which the gateway reads as that character. So
// "č" costs one GSM 03.38 character ("c"), while "…" (U+2026, byte 0x85)
// reaches the gateway as itself, is outside the GSM alphabet and makes the
// whole message UCS-2: 70 characters a part instead of 160.
#pragma once

#include <cstddef>
#include <string>

#include "gateway_text.h"
#include "sms_length.h"

namespace kalvex::relay {

using messaging::GatewayReading;
using messaging::SendableText;

// The GSM 03.38 length of `utf8` as the gateway reads it.
messaging::SmsLength SentLength(const std::string& utf8);

struct CutText {
    std::string text;  // sendable (SendableText)
    bool cut = false;  // true when the end was cut off
};

// SendableText(`utf8`) when it fits `maxParts` parts (at least 1) as sent;
// else its longest beginning that fits with a cut marker after it: "…"
// when the text is UCS-2 anyway, "..." when it is 7-bit, where "…" would
// turn it into UCS-2 and cost 90 characters of the first part.
CutText CutToParts(const std::string& utf8, std::size_t maxParts);

}  // namespace kalvex::relay
