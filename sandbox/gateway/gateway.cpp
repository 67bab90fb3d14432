// The gateway's answers: a send, a delivery report and a direct batch, with
// their credit, outcomes and Czech errors.
#include "gateway.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <functional>
#include <optional>
#include <utility>

#include "gateway_texts.h"
#include "recipient.h"
#include "state/received_text.h"
#include "utc_time.h"
#include "xml_documents.h"

namespace kalvex::sandbox {
namespace {

// Answers sends, delivery reports and direct batches as plain Answer values that carry both the
// reply and what the log shows. Each public operation goes through Faulted, which takes the fault
// rule first and runs the real handler only if no fault replaces it. The real handlers check the
// request step by step and return at the first refusal. Only a send that passes all checks reaches
// Store::Accept, which creates the message that a later delivery report looks up by id. The
// recipient number can also select a special behaviour.
constexpr char kXmlContentType[] = "text/xml; charset=windows-1250";
constexpr char kTextContentType[] = "text/plain; charset=windows-1250";
constexpr char kReportAct[] = "get_delivery_report";
constexpr char kBatchRequest[] = "textSMS";
constexpr char kStatusDelivered[] = "0";
constexpr char kStatusInProgress[] = "2";

// The gateway's time format, "YYYYMMDDhhmmss", in UTC.
std::string FormatGatewayTime(TimePoint time) {
    return messaging::UtcTime(time, "%Y%m%d%H%M%S");
}

// True for an empty text as well; only these four ASCII characters count as blank.
bool IsBlank(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; });
}

Answer XmlAnswer(const std::vector<AnswerElement>& elements, std::string outcome) {
    Answer answer;
    answer.contentType = kXmlContentType;
    answer.body = ComposeAnswer(elements);
    answer.outcome = std::move(outcome);
    return answer;
}

// The HTTP status stays 200, so a client learns of a refusal from the document alone. `text` is in
// Windows-1250: it goes into the body as it is and is converted to UTF-8 for the log.
Answer Refusal(const char* text, const char* reason) {
    Answer answer = XmlAnswer({{"message", text}}, std::string("refused reason=") + reason);
    answer.logOutcome = std::string_view(reason) == "malformed" ? "malformed" : "refused";
    answer.result = state::Utf8FromWindows1250(text);
    return answer;
}

// `status` goes into the document, not into the HTTP status, which stays 200 even for a batch
// answered with 400 or 500.
Answer BatchAnswer(int status, const char* text) {
    Answer answer = XmlAnswer({{"status", std::to_string(status)}, {"message", text}},
                              "direct status=" + std::to_string(status));
    answer.logOutcome = status == 200 ? "accepted" : "refused";
    answer.result = state::Utf8FromWindows1250(text);
    return answer;
}

Answer HttpError(std::string outcome) {
    Answer answer;
    answer.httpStatus = 500;
    answer.contentType = kTextContentType;
    answer.body = texts::kServerError;
    answer.outcome = std::move(outcome);
    answer.logOutcome = "http_error";
    answer.result = "HTTP 500";
    return answer;
}

}  // namespace

Gateway::Gateway(GatewaySettings settings, state::Store& store, state::FaultSwitch& faults)
    : settings_(std::move(settings)), store_(store), faults_(faults) {
    // Reads the member, not the parameter, which has been moved from by now.
    store_.UseAccounts(settings_.accounts.Logins(), settings_.initialCredit);
}

// Expects the number in the form GatewayNumber returns, because the comparison is exact; any other
// spelling would be taken as Normal.
Gateway::Behaviour Gateway::BehaviourOf(const std::string& normalisedRecipient) {
    static const std::pair<const char*, Behaviour> kMagic[] = {
        {"420600000001", Behaviour::NeverDelivered},
        {"420600000002", Behaviour::DeliveryRefused},
        {"420600000003", Behaviour::SlowAnswer},
        {"420600000004", Behaviour::HttpError},
        {"420600000005", Behaviour::BatchTemporaryError},
    };
    for (const auto& [number, behaviour] : kMagic) {
        if (normalisedRecipient == number) {
            return behaviour;
        }
    }
    return Behaviour::Normal;
}

std::optional<Answer> Gateway::FaultAnswer(const state::FaultRule& fault, Endpoint endpoint) {
    using state::FaultKind;
    Answer answer;
    switch (fault.kind) {
        // Returning nothing tells Faulted to run the real handler and only delay its answer.
        case FaultKind::Slow:
            return std::nullopt;
        case FaultKind::Http500:
            answer = HttpError("");
            break;
        case FaultKind::Refuse:
            // Each endpoint gets a refusal it could also give without a fault: a batch its
            // temporary error, a send the lack of credit, a report the unknown id.
            if (endpoint == Endpoint::DirectBatch) {
                answer = BatchAnswer(500, texts::kBatchTemporary);
            } else {
                answer = Refusal(endpoint == Endpoint::Send ? texts::kNoCredit : texts::kUnknownId,
                                 "fault");
            }
            break;
        case FaultKind::Drop:
            answer.form = Answer::Form::Drop;
            break;
        case FaultKind::Reset:
            answer.form = Answer::Form::Reset;
            break;
        case FaultKind::Stall:
            // The head announces the body of a refusal that never comes.
            answer = Refusal(texts::kUnknownId, "fault");
            // Set after Refusal, which returns a fresh Answer whose form is Reply.
            answer.form = Answer::Form::Stall;
            break;
        case FaultKind::Garbage:
            answer.contentType = kXmlContentType;
            answer.body = "Service temporarily unavailable <br> <<>>\n";
            break;
    }
    // Overwrites what the helpers above filled in, so each replaced answer is logged as a fault,
    // not as a refusal or an HTTP error.
    answer.outcome = std::string("fault=") + state::FaultKindName(fault.kind);
    answer.logOutcome = "fault";
    answer.result = state::FaultKindName(fault.kind);
    answer.fault = answer.result;
    answer.delay = fault.delay;
    return answer;
}

Answer Gateway::Faulted(std::string_view login, Endpoint endpoint,
                        const std::function<Answer()>& real) {
    // Taken once per request and before the real handler, so a request answered by a fault stores
    // no message and costs no credit, and the sign-in is not even checked.
    const std::optional<state::FaultRule> fault = faults_.Take(login);
    if (fault) {
        if (std::optional<Answer> faulted = FaultAnswer(*fault, endpoint)) {
            return *faulted;
        }
    }
    Answer answer = real();
    // A fault that is still set here is a slow one, as the other kinds have returned above. The
    // longer delay wins instead of the two adding up: for a recipient already delayed by 3000 ms,
    // a fault of 500 ms leaves 3000 and one of 5000 ms gives 5000.
    if (fault) {
        // A slow fault without a delay of its own is as slow as the magic recipient.
        answer.delay = std::max(
            answer.delay, fault->delay.count() > 0 ? fault->delay : settings_.slowAnswerDelay);
        answer.outcome += " fault=slow";
        answer.fault = state::FaultKindName(state::FaultKind::Slow);
    }
    return answer;
}

Answer Gateway::Send(const SignIn& signIn, std::string_view body, std::string_view contentType) {
    Answer answer =
        Faulted(signIn.login, Endpoint::Send, [&] { return SendOf(signIn, body, contentType); });
    // If the body does not parse here either, the recipient stays unset.
    if (!answer.recipient) {
        // A refused sign-in or a fault read no document: the log still says
        // whom the request was for.
        if (const std::optional<OutgoingMessage> message = ParseOutgoingMessage(body)) {
            answer.recipient = message->recipient;
        }
    }
    return answer;
}

Answer Gateway::SendOf(const SignIn& signIn, std::string_view body, std::string_view contentType) {
    // The sign-in is checked before the body is parsed, so wrong credentials with a malformed
    // document are answered as wrong credentials.
    const std::optional<std::size_t> account =
        settings_.accounts.Find(signIn.login, signIn.password);
    if (!account) {
        return Refusal(texts::kBadCredentials, "credentials");
    }
    const std::optional<OutgoingMessage> message = ParseOutgoingMessage(body);
    if (!message) {
        return Refusal(texts::kMalformedRequest, "malformed");
    }
    Answer answer = SendParsed(*account, *message, body, contentType);
    // Set after SendParsed so that its refusals carry the recipient too, in the form the request
    // used rather than the normalised one.
    answer.recipient = message->recipient;
    return answer;
}

// All refusals that need no credit come before Accept, so a request that fails one of them leaves
// the store untouched.
Answer Gateway::SendParsed(std::size_t account, const OutgoingMessage& message,
                           std::string_view body, std::string_view contentType) {
    if (IsBlank(message.text)) {
        return Refusal(texts::kEmptyText, "empty-text");
    }
    const std::optional<std::string> recipient = messaging::GatewayNumber(message.recipient);
    if (!recipient) {
        return Refusal(texts::kBadRecipient, "recipient");
    }
    const Behaviour behaviour = BehaviourOf(*recipient);
    // Returned before Accept: this recipient produces no message and no charge.
    if (behaviour == Behaviour::HttpError) {
        return HttpError("failed reason=magic-recipient");
    }

    // The stored recipient and text come from this second reading of the raw body; the parsed
    // `message` serves for the checks and the normalised number.
    state::ReceivedText received = state::ReadReceivedText(body, contentType);
    state::NewMessage incoming;
    incoming.account = settings_.accounts.Login(account);
    incoming.recipient = std::move(received.recipient);
    incoming.normalizedRecipient = *recipient;
    incoming.text = std::move(received.text);
    incoming.receivedText = std::move(received.receivedText);
    incoming.warnings = std::move(received.warnings);
    incoming.outcomeAfter = settings_.deliveryDelay;
    // NeverDelivered sets no outcome at all. The slow recipient and the one for batch errors count
    // as delivered here, since their peculiarity lies elsewhere.
    if (behaviour == Behaviour::DeliveryRefused) {
        incoming.outcome = state::DeliveryStatus::NotDelivered;
    } else if (behaviour != Behaviour::NeverDelivered) {
        incoming.outcome = state::DeliveryStatus::Delivered;
    }
    // The price is passed along with the message, and an empty result is answered as a lack of
    // credit.
    const std::optional<state::StoredMessage> stored = store_.Accept(incoming, settings_.price);
    if (!stored) {
        return Refusal(texts::kNoCredit, "credit");
    }

    // Price, credit and time are taken from the stored message, so the answer matches what the
    // store recorded.
    Answer answer = XmlAnswer({{"id", stored->id},
                               {"send_at", FormatGatewayTime(stored->sentAt)},
                               {"recipient", *recipient},
                               {"price", FormatMoney(stored->price)},
                               {"credit", FormatMoney(stored->creditAfter)}},
                              "accepted id=" + stored->id);
    answer.result = stored->id;
    answer.messageId = stored->id;
    if (behaviour == Behaviour::SlowAnswer) {
        // Faulted may raise this delay afterwards but does not shorten it.
        answer.delay = settings_.slowAnswerDelay;
        answer.outcome += " slow";
    }
    return answer;
}

Answer Gateway::DeliveryReport(const SignIn& signIn, std::string_view act, std::string_view id) {
    return Faulted(signIn.login, Endpoint::DeliveryReport,
                   [&] { return DeliveryReportOf(signIn, act, id); });
}

Answer Gateway::DeliveryReportOf(const SignIn& signIn, std::string_view act,
                                 std::string_view id) const {
    const std::optional<std::size_t> account =
        settings_.accounts.Find(signIn.login, signIn.password);
    if (!account) {
        return Refusal(texts::kBadCredentials, "credentials");
    }
    // Checked after the sign-in, so an unknown act is revealed only to a valid account.
    if (act != kReportAct) {
        return Refusal(texts::kUnknownAct, "act");
    }

    const std::string key(id);
    const std::optional<state::StoredMessage> message = store_.Find(key);
    // Another account's message is as unknown as one never sent.
    if (!message || message->account != settings_.accounts.Login(*account)) {
        return Refusal(texts::kUnknownId, "unknown-id");
    }
    // The status is worked out at the moment of asking, by the store's clock, so the same id can
    // be pending now and delivered later.
    switch (message->StatusAt(store_.Now())) {
        // A failed delivery is reported as a refusal with a message, without the id and status
        // elements of the other two outcomes.
        case state::DeliveryStatus::NotDelivered:
            return Refusal(texts::kNotDelivered, "not-delivered");
        case state::DeliveryStatus::Delivered: {
            Answer report =
                XmlAnswer({{"id", key},
                           {"status", kStatusDelivered},
                           {"delivery_timestamp", FormatGatewayTime(message->outcomeAt)}},
                          "delivered id=" + key);
            report.result = "delivered";
            return report;
        }
        // Leaves the switch for the answer below, which has no delivery time to give.
        case state::DeliveryStatus::Pending:
            break;
    }
    Answer report = XmlAnswer({{"id", key}, {"status", kStatusInProgress}}, "pending id=" + key);
    report.result = "pending";
    return report;
}

bool Gateway::IsAccount(std::string_view login) const {
    for (std::size_t i = 0; i < settings_.accounts.Size(); ++i) {
        if (settings_.accounts.Login(i) == login) {
            return true;
        }
    }
    return false;
}

Answer Gateway::DirectBatch(std::string_view body) {
    // A batch carries no login, so the fault rule is asked for with an empty one.
    Answer answer = Faulted("", Endpoint::DirectBatch, [&] { return DirectBatchOf(body); });
    if (const std::optional<Batch> batch = ParseBatch(body)) {
        answer.recipient = batch->recipient;  // for the log, faulted or not
    }
    return answer;
}

// Touches neither the store nor any credit: an accepted batch leaves no message behind.
Answer Gateway::DirectBatchOf(std::string_view body) const {
    const std::optional<Batch> batch = ParseBatch(body);
    // An unreadable document, another request type, a blank text and, below, an unusable recipient
    // share one answer, so the client cannot tell them apart.
    if (!batch || batch->request != kBatchRequest || IsBlank(batch->content)) {
        return BatchAnswer(400, texts::kBatchInvalid);
    }
    const std::optional<std::string> recipient = messaging::GatewayNumber(batch->recipient);
    if (!recipient) {
        return BatchAnswer(400, texts::kBatchInvalid);
    }
    // The only special recipient that matters to a batch; 420600000004, which fails a send with
    // HTTP 500, is accepted here.
    if (BehaviourOf(*recipient) == Behaviour::BatchTemporaryError) {
        return BatchAnswer(500, texts::kBatchTemporary);
    }
    return BatchAnswer(200, texts::kBatchAccepted);
}

}  // namespace kalvex::sandbox
