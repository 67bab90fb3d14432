// What a library call came to, for a script: the result word of the output
// and the program's exit status, from the library's result code and whether
// any byte of the request left this machine.
#pragma once

#include <cstdint>
#include <string>

#include "communicator.h"

namespace kalvex::cli {

// Exit statuses beyond the results' own (0 to 5), as in sysexits.h.
constexpr int kExitUsage = 64;   // the command line is unusable
constexpr int kExitData = 65;    // the text, its character set or a recipient is unusable
constexpr int kExitConfig = 78;  // configuration missing, unreadable or not private

enum class Result {
    kAccepted,      // 0
    kRefused,       // 1: the gateway answered and refused
    kNotSent,       // 4: nothing of the request left; retrying is safe
    kUnknown,       // 5: the request may have arrived, no complete answer came
    kHttpError,     // 3: an answer with an HTTP status other than 200
    kDelivered,     // 0
    kNotDelivered,  // 1
    kPending,       // 2: the report is not final (yet)
    kDryRun,        // 0: nothing was sent on purpose
};

// The word of the JSON `result` field ("not_sent", "http_error", ...).
const char* ResultWord(Result result);
// The exit status a result stands for, 0 to 5.
int ExitStatusOf(Result result);

// A send: 0 accepted, 7 refused, an HTTP status, else a failed exchange.
Result SendResult(std::int32_t code, bool requestSent);
// A delivery query: code 0 with status "1", "-" or anything else, or a
// failed exchange.
Result DeliveryResult(std::int32_t code, bool requestSent, const std::string& status);

// Why an exchange failed, for people: libcurl's description of its result
// when it has one, else the transport's diagnostic (as UTF-8).
std::string FailureReason(const TransferFacts& transfer, const std::string& diagnostic);

}  // namespace kalvex::cli
