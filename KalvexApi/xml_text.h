// Escaping of caller values that go into a request.
#pragma once

#include <string>

namespace kalvex {

// `value` with the five XML special characters written as entities
// (&amp; &lt; &gt; &quot; &apos;); every other byte unchanged.
std::string EscapeXml(const std::string& value);

// `value` percent-encoded for a URL query: letters, digits and "-._~"
// unchanged, every other byte as %XX.
std::string PercentEncode(const std::string& value);

}  // namespace kalvex
