// Escaping of caller values that go into a request.
#pragma once

#include <string>

namespace kalvex {

// `value` (Windows-1250) as pure ASCII for an XML element: the five special
// characters as entities (&amp; &lt; &gt; &quot; &apos;), other characters
// above 0x7F as numeric character references (0xA0 as &#160;), "?" for
// unassigned bytes and for control characters XML cannot carry (all but tab,
// line feed and carriage return); every other byte unchanged.
std::string EscapeXml(const std::string& value);

// `value` percent-encoded for a URL query: letters, digits and "-._~"
// unchanged, every other byte as %XX.
std::string PercentEncode(const std::string& value);

}  // namespace kalvex
