#include "outcome_table.h"

#include "result_codes.h"

namespace kalvex::relay {

SendVerdict SendVerdictOf(std::int32_t code, bool requestSent) {
    if (code == kOk) {
        return SendVerdict::kAccepted;
    }
    if (code == kRefused) {
        return SendVerdict::kRefused;
    }
    if (code == 429 || code == 503) {
        return SendVerdict::kNotSent;  // the server says it did not process it
    }
    if (code >= 100 && code <= 999) {
        return SendVerdict::kUnknown;
    }
    return requestSent ? SendVerdict::kUnknown : SendVerdict::kNotSent;
}

const char* VerdictWord(SendVerdict verdict) {
    switch (verdict) {
        case SendVerdict::kAccepted:
            return "accepted";
        case SendVerdict::kRefused:
            return "refused";
        case SendVerdict::kNotSent:
            return "not_sent";
        case SendVerdict::kUnknown:
            return "unknown";
    }
    return "unknown";
}

State StateAfter(SendVerdict verdict) {
    switch (verdict) {
        case SendVerdict::kAccepted:
            return State::kAccepted;
        case SendVerdict::kRefused:
            return State::kRefused;
        case SendVerdict::kNotSent:
            return State::kQueued;
        case SendVerdict::kUnknown:
            return State::kUnknown;
    }
    return State::kUnknown;
}

}  // namespace kalvex::relay
