// The transport faults the sandbox answers with, made on a connection its
// handler has taken over from the server: drop, reset and stall.
#pragma once

#include <memory>
#include <string>

#include "server/exchange.h"

namespace kalvex::sandbox {

enum class ConnectionFault {
    kDrop,   // closed without an answer: an orderly TLS and TCP close
    kReset,  // a TCP reset without an answer, no TLS close
    kStall,  // the head of `response` (with its body's Content-Length) and then
             // nothing, until the client gives up, the idle limit passes or the
             // server stops
};

// Answers `exchange` with `fault` once the earlier answers on its connection
// have gone; the request log shows `response`'s logOutcome (and, for a
// stall, its status).
void AnswerWithFault(server::Exchange& exchange, ConnectionFault fault,
                     server::HttpResponse response);

}  // namespace kalvex::sandbox
