// Reading the gateway's answer to each operation into the caller's record.
// Each function gets the whole answer body (as text up to its first NUL),
// writes only the fields of its outcome and returns the operation's code.
#pragma once

#include <KalvexApi/KalvexApi.h>

#include <cstdint>
#include <string>

namespace kalvex {

// Accepted (an id of 8 or more bytes): id, send_at, recipient, price and
// credit, code 0. Otherwise error, code 7.
std::int32_t ReadSendAnswer(const std::string& answer, SmsInfo& info);

// Answered (an id of 8 or more bytes): status "1" and timestamp when the
// report's status is "0", else status "?". Otherwise error and status "-"
// (the gateway gave a message) or "?" (it gave none). Always code 0.
std::int32_t ReadDeliveryAnswer(const std::string& answer, SmsInfo& info);

// The direct endpoint's status: 200 gives 0, 0 or no number gives 7, any
// other number is the code; error is written in every case, naming `host`.
std::int32_t ReadDirectAnswer(const std::string& host, const std::string& answer, SmsInfo& info);

}  // namespace kalvex
