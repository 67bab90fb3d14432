// What one send exchange means for the row it sent: the relay's outcome
// table. Nothing left the machine: queued again with back-off. The gateway
// accepted or refused it: so recorded. Anything that may have been
// processed: unknown, never sent again.
#pragma once

#include <cstdint>
#include <string>

#include "queue.h"

namespace kalvex::relay {

enum class SendVerdict {
    kAccepted,  // the gateway's id came back
    kRefused,   // the gateway answered and refused
    kNotSent,   // nothing was processed: safe to send again
    kUnknown,   // it may have been processed: never sent again
};

// The verdict on a send that returned `code` (the library's result code or
// an HTTP status), `requestSent` telling whether any byte of it left.
SendVerdict SendVerdictOf(std::int32_t code, bool requestSent);
const char* VerdictWord(SendVerdict verdict);

// The state a verdict leaves the row in (kNotSent: queued, for a later try).
State StateAfter(SendVerdict verdict);

}  // namespace kalvex::relay
