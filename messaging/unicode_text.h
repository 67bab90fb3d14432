// UTF-8 text as code points and back, and Windows-1250 bytes as code points,
// for the units that count or compare characters.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kalvex::messaging {

// The code points of `utf8`; a byte that starts no valid sequence becomes U+FFFD.
std::vector<char32_t> CodePoints(const std::string& utf8);
// True when all of `text` is valid UTF-8.
bool IsValidUtf8(const std::string& text);
// `c` appended to `out` as UTF-8.
void AppendUtf8(char32_t c, std::string& out);
// Windows-1250 `text` as UTF-8; an unassigned byte becomes U+FFFD.
std::string Windows1250AsUtf8(const std::string& text);
// UTF-8 `utf8` as Windows-1250, or nullopt when a character has no byte there.
std::optional<std::string> Utf8AsWindows1250(const std::string& utf8);

}  // namespace kalvex::messaging
