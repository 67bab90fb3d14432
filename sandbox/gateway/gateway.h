// The gateway's protocol logic, without HTTP: the answer to each kind of
// request. Credits, messages and their delivery live in the sandbox's state,
// which the inbox shares; the fault rule it switches is applied here.
// All operations may be called from many threads at once.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "accounts.h"
#include "state/clock.h"
#include "state/fault_rule.h"
#include "state/money.h"
#include "state/store.h"
#include "xml_documents.h"

namespace kalvex::sandbox {

using state::Cents;
using state::Clock;
using state::FormatMoney;
using state::ParseMoney;
using state::TimePoint;

struct GatewaySettings {
    Accounts accounts;
    Cents initialCredit = 10000;  // of each account
    Cents price = 125;            // of each accepted message
    std::chrono::milliseconds deliveryDelay{12000};
    std::chrono::milliseconds slowAnswerDelay{3000};
};

// What the gateway answers to one request.
struct Answer {
    // How the answer leaves: as a reply, or as one of the transport faults.
    enum class Form { Reply, Drop, Reset, Stall };
    Form form = Form::Reply;
    int httpStatus = 200;
    std::string contentType;
    std::string body;                    // Windows-1250 bytes
    std::chrono::milliseconds delay{0};  // hold the answer (or the fault) back this long
    std::string outcome;                 // a few words for the request log, no secrets

    // What the inbox's request log shows of it.
    // "accepted", "refused", "fault", "http_error" or "malformed".
    std::string logOutcome = "accepted";
    std::string result;                    // message id, refusal text (UTF-8), fault kind, ...
    std::optional<std::string> fault;      // the fault rule's kind that acted
    std::optional<std::string> messageId;  // of an accepted send
    std::optional<std::string> recipient;  // as the request gave it
};

// The login and password that a request carries.
struct SignIn {
    std::string_view login;
    std::string_view password;
};

class Gateway {
  public:
    // Keeps its accounts' credits and its messages in `store`, and applies
    // the rule of `faults`; both must outlive the gateway. The store's clock
    // tells the time of sending and of delivery.
    Gateway(GatewaySettings settings, state::Store& store, state::FaultSwitch& faults);

    // A send request: its body is an <outgoing_message> document, sent with
    // the Content-Type `contentType`.
    Answer Send(const SignIn& signIn, std::string_view body,
                std::string_view contentType = "text/xml");

    // A delivery-report request: `act` must be "get_delivery_report".
    Answer DeliveryReport(const SignIn& signIn, std::string_view act, std::string_view id);

    // A direct batch: its body is a <batch> document; no account is involved.
    Answer DirectBatch(std::string_view body);

    // Whether `login` names one of the gateway's accounts (whatever the password).
    bool IsAccount(std::string_view login) const;

  private:
    // How a message behaves, decided by its recipient.
    enum class Behaviour {
        Normal,
        NeverDelivered,
        DeliveryRefused,
        SlowAnswer,
        HttpError,
        BatchTemporaryError,
    };

    enum class Endpoint { Send, DeliveryReport, DirectBatch };

    static Behaviour BehaviourOf(const std::string& normalisedRecipient);
    // The answer that stands for `fault` at `endpoint`; nullopt for a slow
    // answer, which is the real one, held back.
    static std::optional<Answer> FaultAnswer(const state::FaultRule& fault, Endpoint endpoint);
    // Applies the fault rule to a request made with `login` at `endpoint`:
    // a fault's answer, or the `real` one (held back for a slow fault).
    Answer Faulted(std::string_view login, Endpoint endpoint, const std::function<Answer()>& real);

    Answer SendOf(const SignIn& signIn, std::string_view body, std::string_view contentType);
    Answer SendParsed(std::size_t account, const OutgoingMessage& message, std::string_view body,
                      std::string_view contentType);
    Answer DeliveryReportOf(const SignIn& signIn, std::string_view act, std::string_view id) const;
    Answer DirectBatchOf(std::string_view body) const;

    const GatewaySettings settings_;
    state::Store& store_;
    state::FaultSwitch& faults_;
};

}  // namespace kalvex::sandbox
