// The outcome table: what each send result does to its row.
#include "outcome_table.h"

#include "unicode_text.h"

namespace kalvex::relay {

// Turns the result of one send into the word for it, the row's next state and the text for its
// attempt record. Neither switch has a default, so a value outside the four listed falls through
// to unknown, which unlike not sent does not put the row back in the queue.
const char* OutcomeWord(SendOutcome outcome) {
    switch (outcome) {
        case SendOutcome::kAccepted:
            return "accepted";
        case SendOutcome::kRefused:
            return "refused";
        case SendOutcome::kNotSent:
            return "not_sent";
        case SendOutcome::kUnknown:
            return "unknown";
    }
    return "unknown";
}

State StateAfter(SendOutcome outcome) {
    switch (outcome) {
        case SendOutcome::kAccepted:
            return State::kAccepted;
        case SendOutcome::kRefused:
            return State::kRefused;
        case SendOutcome::kNotSent:
            return State::kQueued;
        case SendOutcome::kUnknown:
            return State::kUnknown;
    }
    return State::kUnknown;
}

std::string FailureText(const Communicator& communicator) {
    const TransferFacts& transfer = communicator.Transfer();
    if (transfer.result != CURLE_OK) {
        return std::string(curl_easy_strerror(transfer.result)) + " (libcurl error " +
               std::to_string(static_cast<int>(transfer.result)) + ")";
    }
    // libcurl reported no error here, so the diagnostic is the next best reason. It is converted
    // from Windows-1250 because the record is UTF-8.
    if (!communicator.Diagnostic().empty()) {
        return messaging::Windows1250AsUtf8(communicator.Diagnostic());
    }
    return "no complete answer came back";
}

}  // namespace kalvex::relay
