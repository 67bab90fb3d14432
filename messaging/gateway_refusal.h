// Which of the gateway's refusal texts are about the message (final: the
// same message would be refused again) and which are about the account (no
// credit, a wrong login or password: nothing was sent, and the same message
// goes once the account is fixed). The texts are the gateway's own, in the
// Windows-1250 bytes its answers carry.
#pragma once

#include <string_view>

namespace kalvex::messaging {

enum class GatewayRefusal {
    kNoCredit,      // "Nedostatečný kredit."
    kBadLogin,      // "Neplatné přihlašovací údaje."
    kBadRecipient,  // "Neplatné číslo příjemce."
    kEmptyText,     // "Text zprávy je prázdný."
    kMalformed,     // "Chybný formát požadavku."
    kUnknownId,     // "Zpráva s tímto ID neexistuje." (a report query)
    kNotDelivered,  // "Zpráva nebyla doručena." (a report query)
    kOther,         // a text not in the table: taken as about the message
};

// The refusal that the library's error text `libraryError` (the gateway's
// text after the library's prefix, Windows-1250) carries.
GatewayRefusal ReadRefusal(std::string_view libraryError);

// True for a refusal about the account: nothing was sent, sending waits.
bool AboutTheAccount(GatewayRefusal refusal);

// Why sending waits, for the log, /healthz and the metric's label:
// "no_credit", "bad_login"; "" for a refusal about the message.
const char* AccountReason(GatewayRefusal refusal);

}  // namespace kalvex::messaging
