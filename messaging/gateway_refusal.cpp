// The gateway's refusal texts and what each is about.
#include "gateway_refusal.h"

namespace kalvex::messaging {
namespace {

struct Known {
    std::string_view text;
    GatewayRefusal refusal;
};

// Literals are split where a letter after a byte escape would otherwise be
// read as one more hex digit.
constexpr Known kTexts[] = {
    {"Nedostate\xE8n\xFD kredit.", GatewayRefusal::kNoCredit},
    {"Neplatn\xE9 p\xF8ihla\x9Aovac\xED \xFA"
     "daje.",
     GatewayRefusal::kBadLogin},
    {"Neplatn\xE9 \xE8\xEDslo p\xF8\xEDjemce.", GatewayRefusal::kBadRecipient},
    {"Text zpr\xE1vy je pr\xE1zdn\xFD.", GatewayRefusal::kEmptyText},
    {"Chybn\xFD form\xE1t po\x9E"
     "adavku.",
     GatewayRefusal::kMalformed},
    {"Zpr\xE1va s t\xEDmto ID neexistuje.", GatewayRefusal::kUnknownId},
    {"Zpr\xE1va nebyla doru\xE8"
     "ena.",
     GatewayRefusal::kNotDelivered},
};

bool EndsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

}  // namespace

GatewayRefusal ReadRefusal(std::string_view libraryError) {
    // The library writes "<prefix>: <the gateway's text>"; the text ends it.
    for (const Known& known : kTexts) {
        if (EndsWith(libraryError, known.text)) {
            return known.refusal;
        }
    }
    return GatewayRefusal::kOther;
}

bool AboutTheAccount(GatewayRefusal refusal) {
    return refusal == GatewayRefusal::kNoCredit || refusal == GatewayRefusal::kBadLogin;
}

const char* AccountReason(GatewayRefusal refusal) {
    switch (refusal) {
        case GatewayRefusal::kNoCredit:
            return "no_credit";
        case GatewayRefusal::kBadLogin:
            return "bad_login";
        default:
            return "";
    }
}

}  // namespace kalvex::messaging
