// What a library call came to, as an outcome a program can act on without
// sending a message twice or losing one: a send is accepted, refused by the
// gateway, not sent (nothing left this machine, or the gateway said it did
// not process the request) or unknown (the gateway may have processed it); a
// delivery query is delivered, not final, refused with the gateway's text,
// failed (ask again) or answered with an HTTP error.
#pragma once

#include <KalvexApi/KalvexApi.h>

#include <cstdint>

namespace kalvex::messaging {

enum class SendOutcome {
    kAccepted,  // the gateway took the message and gave its id
    kRefused,   // the gateway answered with its own refusal text
    kNotSent,   // the gateway cannot have processed the request: sending again is safe
    kUnknown,   // the request may have been processed: sending again may send twice
};

struct SendVerdict {
    SendOutcome outcome = SendOutcome::kUnknown;
    int httpStatus = 0;  // the status of an answer other than 200, else 0
};

// The outcome of `Send` that returned `code` into the fresh record `info`,
// `requestSent` telling whether any byte of the request left this machine.
// A 200 answer without an id and without the gateway's refusal text is
// unknown; an HTTP status is not sent when it says that the request was not
// processed (HttpStatusSaysNotProcessed), else unknown.
SendVerdict ClassifySend(std::int32_t code, bool requestSent, const SmsInfo& info);

enum class ReportOutcome {
    kDelivered,    // status "1"
    kNotFinal,     // the gateway has no final report yet
    kRefused,      // the gateway refused with its text: a wrong login, an unknown id or
                   // a message not delivered, which only that text tells apart
    kQueryFailed,  // no answer, or one without a report or a text: ask again
    kHttpError,    // an answer with an HTTP status other than 200
};

struct ReportVerdict {
    ReportOutcome outcome = ReportOutcome::kQueryFailed;
    int httpStatus = 0;  // for kHttpError
};

// The outcome of `GetDeliveryReport` that returned `code` into the fresh
// record `answer`. A query sends no message, so every failure may be asked again.
ReportVerdict ClassifyReport(std::int32_t code, const SmsInfo& answer);

// The HTTP status of a library result code, 0 when it is none (0, or the
// transport's step codes 1 to 9).
int HttpStatusOf(std::int32_t code);

// True for the statuses by which a server says it did not process the
// request: 408, 421, 425, 429 and 503.
bool HttpStatusSaysNotProcessed(int status);

}  // namespace kalvex::messaging
