// What one send exchange means for the row it sent: the relay's outcome
// table over the messaging library's classes. Nothing was processed: queued
// again with back-off. The gateway accepted or refused it: so recorded.
// Anything that may have been processed: unknown, never sent again.
//
// | library result                                   | class     | row      |
// |--------------------------------------------------|-----------|----------|
// | 0, the gateway's id                              | accepted  | accepted |
// | 7 with the gateway's refusal text                | refused   | refused  |
// | 7 without it (a 200 that is no answer)           | unknown   | unknown  |
// | 1-6, nothing of the request left                 | not sent  | queued   |
// | 4-6 after the request left (drop, reset, stall)  | unknown   | unknown  |
// | HTTP 408, 421, 425, 429, 503                     | not sent  | queued   |
// | any other HTTP status (500, 502, 504, 4xx, ...)  | unknown   | unknown  |
#pragma once

#include <KalvexApi/KalvexApi.h>

#include <cstdint>
#include <string>

#include "communicator.h"
#include "outcome.h"
#include "queue/queue.h"

namespace kalvex::relay {

using messaging::SendOutcome;

// "accepted", "refused", "not_sent", "unknown".
const char* OutcomeWord(SendOutcome outcome);

// The state a send outcome leaves the row in (not sent: queued, for a later try).
State StateAfter(SendOutcome outcome);

// Why the last exchange of `communicator` failed, for the attempt's record
// (UTF-8): libcurl's description of its result, else the transport's
// diagnostic. Never a login or password.
std::string FailureText(const Communicator& communicator);

}  // namespace kalvex::relay
