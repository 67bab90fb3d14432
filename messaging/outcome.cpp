// Classifying a library result (its code and the gateway's texts) as an
// outcome: accepted, refused, not sent or unknown.
#include "outcome.h"

#include "gateway_texts.h"
#include "result_codes.h"

namespace kalvex::messaging {

int HttpStatusOf(std::int32_t code) {
    return code >= 100 && code <= 999 ? static_cast<int>(code) : 0;
}

bool HttpStatusSaysNotProcessed(int status) {
    switch (status) {
        case 408:  // Request Timeout: the request did not arrive whole
        case 421:  // Misdirected Request
        case 425:  // Too Early
        case 429:  // Too Many Requests
        case 503:  // Service Unavailable
            return true;
        default:
            return false;
    }
}

SendVerdict ClassifySend(std::int32_t code, bool requestSent, const SmsInfo& info) {
    SendVerdict verdict;
    if (code == kOk) {
        verdict.outcome = SendOutcome::kAccepted;
    } else if (code == kRefused) {
        // The library writes this text when the answer held neither an id
        // nor the gateway's message: whatever came back, it was no refusal.
        verdict.outcome =
            info.error == texts::kNoGatewayAnswer ? SendOutcome::kUnknown : SendOutcome::kRefused;
    } else if (const int status = HttpStatusOf(code); status != 0) {
        verdict.httpStatus = status;
        verdict.outcome =
            HttpStatusSaysNotProcessed(status) ? SendOutcome::kNotSent : SendOutcome::kUnknown;
    } else {
        verdict.outcome = requestSent ? SendOutcome::kUnknown : SendOutcome::kNotSent;
    }
    return verdict;
}

ReportVerdict ClassifyReport(std::int32_t code, const SmsInfo& answer) {
    ReportVerdict verdict;
    if (const int status = HttpStatusOf(code); status != 0) {
        verdict.outcome = ReportOutcome::kHttpError;
        verdict.httpStatus = status;
    } else if (code != kOk) {
        verdict.outcome = ReportOutcome::kQueryFailed;
    } else if (answer.status == "1") {
        verdict.outcome = ReportOutcome::kDelivered;
    } else if (answer.status == "-") {
        verdict.outcome = ReportOutcome::kRefused;
    } else {
        // "?" without a text is a report that is not final; with one, the
        // answer held neither a report nor the gateway's message.
        verdict.outcome =
            answer.error.empty() ? ReportOutcome::kNotFinal : ReportOutcome::kQueryFailed;
    }
    return verdict;
}

}  // namespace kalvex::messaging
