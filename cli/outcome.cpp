/*
 * Turns the result code of a library call into one Result, and that into the output's word and the
 * exit status. SendResult and DeliveryResult first pick out the codes with a meaning of their own
 * and leave the rest to FailedExchange, which separates HTTP errors from broken exchanges.
 * FailureReason words the cause for people. The functions keep no state and can be called in any
 * order.
 */
#include "outcome.h"

#include "input_text.h"
#include "result_codes.h"

namespace kalvex::cli {
namespace {

// Codes up to 999 that are not the transport's own step codes are the HTTP
// status of an answer.
bool IsHttpStatus(std::int32_t code) {
    return code >= 100 && code <= 999;
}

// An HTTP status proves that an answer came, so it is tested before requestSent. Without one, a
// request that may have left counts as unknown, never as not sent.
Result FailedExchange(std::int32_t code, bool requestSent) {
    if (IsHttpStatus(code)) {
        return Result::kHttpError;
    }
    return requestSent ? Result::kUnknown : Result::kNotSent;
}

}  // namespace

const char* ResultWord(Result result) {
    switch (result) {
        case Result::kAccepted:
            return "accepted";
        case Result::kRefused:
            return "refused";
        case Result::kNotSent:
            return "not_sent";
        case Result::kUnknown:
            return "unknown";
        case Result::kHttpError:
            return "http_error";
        case Result::kDelivered:
            return "delivered";
        case Result::kNotDelivered:
            return "not_delivered";
        case Result::kPending:
            return "pending";
        case Result::kDryRun:
            return "dry_run";
    }
    // Reached only by a value outside the enumerators listed above.
    return "unknown";
}

int ExitStatusOf(Result result) {
    switch (result) {
        case Result::kAccepted:
        case Result::kDelivered:
        case Result::kDryRun:
            return 0;
        case Result::kRefused:
        case Result::kNotDelivered:
            return 1;
        case Result::kPending:
            return 2;
        case Result::kHttpError:
            return 3;
        case Result::kNotSent:
            return 4;
        case Result::kUnknown:
            return 5;
    }
    // An unlisted value gets the cautious status, which promises no safe retry.
    return 5;
}

Result SendResult(std::int32_t code, bool requestSent) {
    if (code == kOk) {
        return Result::kAccepted;
    }
    if (code == kRefused) {
        return Result::kRefused;
    }
    return FailedExchange(code, requestSent);
}

Result DeliveryResult(std::int32_t code, bool requestSent, const std::string& status) {
    if (code != kOk) {
        return FailedExchange(code, requestSent);
    }
    if (status == "1") {
        return Result::kDelivered;
    }
    // Any text but "1" and "-", the empty one included, means the report is not final.
    return status == "-" ? Result::kNotDelivered : Result::kPending;
}

std::string FailureReason(const TransferFacts& transfer, const std::string& diagnostic) {
    // CURLE_OK has no useful description, so the diagnostic is used then.
    if (transfer.result != CURLE_OK) {
        return std::string(curl_easy_strerror(transfer.result)) + " (libcurl error " +
               std::to_string(static_cast<int>(transfer.result)) + ")";
    }
    if (!diagnostic.empty()) {
        return Windows1250ToUtf8(diagnostic);
    }
    return "no complete answer came back";
}

}  // namespace kalvex::cli
