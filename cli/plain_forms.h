// Plain forms of characters that Windows-1250 cannot hold: what a person
// would type instead on a keyboard without them.
#pragma once

#include <optional>
#include <string>

namespace kalvex::cli {

// The plain ASCII form of code point `c` ("->" for U+2192, "o" for U+00F8, ""
// for a zero-width character), or nullopt when there is none. Only asked for
// characters that Windows-1250 cannot hold.
std::optional<std::string> PlainForm(char32_t c);

}  // namespace kalvex::cli
