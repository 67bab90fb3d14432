// The table of plain forms of characters Windows-1250 cannot hold.
#include "plain_forms.h"

#include <cstddef>

namespace kalvex::cli {
namespace {

// Base letters of U+00C0 to U+017F, one per code point ("x" and "/" for the
// two signs among them); '*' marks the ones spelt with two letters
// (kTwoLetters).
constexpr const char kLatinBase[] =
    // U+00C0 ... U+00FF
    "AAAAAA*CEEEEIIIIDNOOOOOxOUUUUY**"
    "aaaaaa*ceeeeiiiidnooooo/ouuuuy*y"
    // U+0100 ... U+017F
    "AaAaAaCcCcCcCcDdDdEeEeEeEeEeGgGg"
    "GgGgHhHhIiIiIiIiIi**JjKkkLlLlLlL"
    "lLlNnNnNn*NnOoOoOo**RrRrRrSsSsSs"
    "SsTtTtTtUuUuUuUuUuUuWwYyYZzZzZzs";

struct TwoLetters {
    char32_t c;
    const char* plain;
};
constexpr TwoLetters kTwoLetters[] = {
    {0x00C6, "AE"}, {0x00DE, "TH"}, {0x00DF, "ss"}, {0x00E6, "ae"}, {0x00FE, "th"},
    {0x0132, "IJ"}, {0x0133, "ij"}, {0x0149, "'n"}, {0x0152, "OE"}, {0x0153, "oe"},
};

// Punctuation, symbols and spaces.
constexpr TwoLetters kSigns[] = {
    {0x00A1, "!"},   {0x00A2, "c"},   {0x00A3, "GBP"}, {0x00A5, "JPY"}, {0x00AA, "a"},
    {0x00AF, "-"},   {0x00B2, "2"},   {0x00B3, "3"},   {0x00B9, "1"},   {0x00BA, "o"},
    {0x00BC, "1/4"}, {0x00BD, "1/2"}, {0x00BE, "3/4"}, {0x00BF, "?"},   {0x2010, "-"},
    {0x2011, "-"},   {0x2012, "-"},   {0x2015, "-"},   {0x2016, "||"},  {0x201B, "'"},
    {0x201F, "\""},  {0x2023, ">"},   {0x2024, "."},   {0x2025, ".."},  {0x2027, "-"},
    {0x2032, "'"},   {0x2033, "\""},  {0x2035, "`"},   {0x2043, "-"},   {0x2044, "/"},
    {0x2190, "<-"},  {0x2192, "->"},  {0x2191, "^"},   {0x2193, "v"},   {0x2194, "<->"},
    {0x21D0, "<="},  {0x21D2, "=>"},  {0x21D4, "<=>"}, {0x2212, "-"},   {0x2215, "/"},
    {0x2217, "*"},   {0x2219, "."},   {0x221E, "inf"}, {0x2248, "~"},   {0x2260, "!="},
    {0x2261, "=="},  {0x2264, "<="},  {0x2265, ">="},  {0x2713, "v"},   {0x2714, "v"},
    {0x2717, "x"},   {0x2718, "x"},   {0x2116, "No."}, {0x2103, "C"},
};

bool IsSpace(char32_t c) {
    return (c >= 0x2000 && c <= 0x200A) || c == 0x202F || c == 0x205F || c == 0x3000 || c == 0x1680;
}

// Joiners, marks of emoji presentation and other characters without a look of their own.
bool IsInvisible(char32_t c) {
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x2060 && c <= 0x2064) || c == 0xFEFF ||
           (c >= 0xFE00 && c <= 0xFE0F) || c == 0x00AD || c == 0x034F;
}

}  // namespace

std::optional<std::string> PlainForm(char32_t c) {
    if (c >= 0x00C0 && c <= 0x017F) {
        const char base = kLatinBase[c - 0x00C0];
        if (base != '*') {
            return std::string(1, base);
        }
        for (const TwoLetters& entry : kTwoLetters) {
            if (entry.c == c) {
                return std::string(entry.plain);
            }
        }
    }
    for (const TwoLetters& entry : kSigns) {
        if (entry.c == c) {
            return std::string(entry.plain);
        }
    }
    if (IsSpace(c)) {
        return std::string(" ");
    }
    if (IsInvisible(c)) {
        return std::string();
    }
    return std::nullopt;
}

}  // namespace kalvex::cli
