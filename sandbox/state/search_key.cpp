// The inbox search's key of a text: ICU's case folding, then the canonical
// decomposition with the combining marks left out.
#include "search_key.h"

#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

namespace kalvex::sandbox::state {

std::string SearchKey(std::string_view utf8) {
    icu::UnicodeString text = icu::UnicodeString::fromUTF8(
        icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
    text.foldCase();
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* decomposition = icu::Normalizer2::getNFDInstance(status);
    icu::UnicodeString decomposed;
    if (U_SUCCESS(status)) {
        decomposed = decomposition->normalize(text, status);
    }
    if (U_FAILURE(status)) {
        decomposed = text;  // ICU's data is missing: case folded only
    }
    icu::UnicodeString key;
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        if (u_charType(c) != U_NON_SPACING_MARK) {
            key.append(c);
        }
        i += U16_LENGTH(c);
    }
    std::string out;
    key.toUTF8String(out);
    return out;
}

}  // namespace kalvex::sandbox::state
