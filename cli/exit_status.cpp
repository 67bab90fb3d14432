// Turning each recipient's outcome into the result word and the exit status
// of the whole run.
#include "exit_status.h"

#include <algorithm>

#include "input_text.h"

namespace kalvex::cli {

// Maps outcomes in two steps: SendResult and ReportResult turn a messaging verdict into a Result,
// and ResultWord and ExitStatusOf turn that into the word and the number shown to a script.
// CommandStatus then folds the recipients' statuses into one for the command, and FailureReason
// words a failed exchange for people. The switches have no default case; a value outside the enum
// falls through to the cautious answer after them.
const char* ResultWord(Result result) {
    switch (result) {
        case Result::kAccepted:
            return "accepted";
        case Result::kRefused:
            return "refused";
        case Result::kPending:
            return "pending";
        case Result::kHttpError:
            return "http_error";
        case Result::kNotSent:
            return "not_sent";
        case Result::kUnknown:
            return "unknown";
        case Result::kQueryFailed:
            return "query_failed";
        case Result::kDelivered:
            return "delivered";
        case Result::kDryRun:
            return "dry_run";
    }
    return "unknown";
}

// Status 6 is missing here because it describes a mix of recipients, which only CommandStatus can
// see. The numeric order matters, since CommandStatus takes the highest.
int ExitStatusOf(Result result) {
    switch (result) {
        case Result::kAccepted:
        case Result::kDelivered:
        case Result::kDryRun:
            return 0;
        case Result::kRefused:
            return 1;
        case Result::kPending:
            return 2;
        case Result::kHttpError:
            return 3;
        case Result::kNotSent:
            return 4;
        case Result::kUnknown:
            return 5;
        case Result::kQueryFailed:
            return kExitQueryFailed;
    }
    return 5;
}

Result SendResult(const messaging::SendVerdict& verdict) {
    // Checked before the outcome, so a nonzero HTTP status wins even over a verdict of accepted or
    // not sent.
    if (verdict.httpStatus != 0) {
        return Result::kHttpError;
    }
    switch (verdict.outcome) {
        case messaging::SendOutcome::kAccepted:
            return Result::kAccepted;
        case messaging::SendOutcome::kRefused:
            return Result::kRefused;
        case messaging::SendOutcome::kNotSent:
            return Result::kNotSent;
        case messaging::SendOutcome::kUnknown:
            break;
    }
    return Result::kUnknown;
}

Result ReportResult(const messaging::ReportVerdict& verdict) {
    switch (verdict.outcome) {
        case messaging::ReportOutcome::kDelivered:
            return Result::kDelivered;
        case messaging::ReportOutcome::kNotFinal:
            return Result::kPending;
        case messaging::ReportOutcome::kRefused:
            return Result::kRefused;
        case messaging::ReportOutcome::kHttpError:
            return Result::kHttpError;
        case messaging::ReportOutcome::kQueryFailed:
            break;
    }
    return Result::kQueryFailed;
}

// Statuses 0 and 4, with just the second safe to resend, give 6. Statuses 1 and 5, neither safe,
// give 5. An empty list gives 0, since all_of holds for it and the highest status stays at its
// start value.
int CommandStatus(const std::vector<RecipientEnd>& ends) {
    const auto safe = [](const RecipientEnd& end) { return end.resendSafe; };
    const bool someSafe = std::any_of(ends.begin(), ends.end(), safe);
    const bool allSafe = std::all_of(ends.begin(), ends.end(), safe);
    if (someSafe && !allSafe) {
        return kExitPartlySent;
    }
    int status = 0;
    for (const RecipientEnd& end : ends) {
        status = std::max(status, end.exitStatus);
    }
    // Here every recipient may be resent, but 4 would claim that no request left. Statuses 4 and 3
    // therefore give 3, while 4 and 4 stay 4.
    if (allSafe && status == ExitStatusOf(Result::kNotSent) &&
        std::any_of(ends.begin(), ends.end(),
                    [status](const RecipientEnd& end) { return end.exitStatus != status; })) {
        // Some were answered with a status that says they were not processed:
        // their requests left this machine.
        return ExitStatusOf(Result::kHttpError);
    }
    return status;
}

// Tries the most specific source first: libcurl's error with its number, then the diagnostic,
// converted because it is held as Windows-1250, and last a fixed sentence, so the reason is never
// empty.
std::string FailureReason(const TransferFacts& transfer, const std::string& diagnostic) {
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
