// The form of a text that the inbox's search compares: case folded and
// without diacritics, so that "žluťoučký", "zlutoucky" and "ŽLUŤOUČKÝ"
// are one key. The library sends Czech letters without their accents, so a
// search for the word given to it finds its messages.
#pragma once

#include <string>
#include <string_view>

namespace kalvex::sandbox::state {

// `utf8` case folded, decomposed (NFD) and without its combining marks,
// as UTF-8; a byte sequence that is not UTF-8 becomes U+FFFD.
std::string SearchKey(std::string_view utf8);

}  // namespace kalvex::sandbox::state
