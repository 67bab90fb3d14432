// The result codes' texts and the rule that turns a failed transport code
// into the record's error text.
#include "result_codes.h"

#include "text_format.h"

namespace kalvex {

std::string RenderTransportError(std::int32_t code) {
    if (code <= 200) {
        return FormatText("nastala chyba komunikace %i.", code);
    }
    return FormatText("nastala http chyba %i.", code);
}

}  // namespace kalvex
