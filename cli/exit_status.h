// What a run came to, for a script: the result word of the output and the
// exit status of each message, from the shared outcome rules (messaging/),
// and the one status of a whole command with several recipients, whose
// advice holds for all of them.
#pragma once

#include <string>
#include <vector>

#include "communicator.h"
#include "outcome.h"

namespace kalvex::cli {

// Exit statuses beyond the results' own (0 to 5), as in sysexits.h.
constexpr int kExitPartlySent = 6;   // some recipients not sent, the others may have got theirs
constexpr int kExitQueryFailed = 7;  // a delivery query got no usable answer: ask again
constexpr int kExitUsage = 64;       // the command line is unusable
constexpr int kExitData = 65;        // the text, its character set or a recipient is unusable
constexpr int kExitOutput = 74;      // the output could not be written (EX_IOERR)
constexpr int kExitConfig = 78;      // configuration missing, unreadable or not private

enum class Result {
    kAccepted,     // 0
    kRefused,      // 1: the gateway refused, with its text (a send, or a delivery query)
    kPending,      // 2: the report is not final (yet)
    kHttpError,    // 3: an answer with an HTTP status other than 200
    kNotSent,      // 4: nothing of the request left; retrying is safe
    kUnknown,      // 5: the request may have been processed, no usable answer came
    kQueryFailed,  // 7: a delivery query without a usable answer; asking again is safe
    kDelivered,    // 0
    kDryRun,       // 0: nothing was sent on purpose
};

// The word of the JSON `result` field ("not_sent", "http_error", ...).
const char* ResultWord(Result result);
// The exit status a result stands for.
int ExitStatusOf(Result result);

// A send's result: an HTTP status is an http error whatever it says.
Result SendResult(const messaging::SendVerdict& verdict);
// A delivery query's result.
Result ReportResult(const messaging::ReportVerdict& verdict);

// How one recipient's part of a send ended.
struct RecipientEnd {
    int exitStatus = 0;
    bool resendSafe = false;  // the gateway cannot have processed it: send it again
};
// The status of a whole send: 6 when some recipients cannot have been
// processed (send those again) and the others' requests reached the
// gateway; else the highest of the recipients' statuses, 4 only when none
// reached it.
int CommandStatus(const std::vector<RecipientEnd>& ends);

// Why an exchange failed, for people: libcurl's description of its result
// when it has one, else the transport's diagnostic (as UTF-8).
std::string FailureReason(const TransferFacts& transfer, const std::string& diagnostic);

}  // namespace kalvex::cli
