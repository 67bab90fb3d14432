// A message text as the gateway reads it. The library reduces the Czech
// letters of its Windows-1250 text to plain ASCII and writes every other
// character above 0x7F as an XML character reference, which the gateway
// reads as that character: so "č" costs one GSM 03.38 character ("c"),
// while "…" reaches the gateway as itself.
#pragma once

#include <cstddef>
#include <string>

namespace kalvex::messaging {

// The text a gateway reads from the XML character data `prepared` (what the
// library puts into the request), as UTF-8, with its length in characters.
struct GatewayText {
    std::string utf8;
    std::size_t characters = 0;
};
GatewayText AsTheGatewayReadsIt(const std::string& prepared);

// `utf8` with each character that Windows-1250 cannot hold (and each byte
// that is not valid UTF-8) replaced by "?": a text that converts to
// Windows-1250 without loss, so that what is counted is what is sent.
std::string SendableText(const std::string& utf8);

// The text (UTF-8) that the gateway reads when a program sends `utf8`
// through the library (as SendableText's Windows-1250 bytes).
std::string GatewayReading(const std::string& utf8);

}  // namespace kalvex::messaging
