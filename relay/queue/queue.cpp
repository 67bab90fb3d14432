// The queue's value types: the words of the states, and the rules of
// acting on the queue (what may be cancelled or resent, and what that
// records) that every implementation applies.
#include "queue/queue.h"

namespace kalvex::relay {
namespace {

// In the order of enum State, since StateWord() indexes the table by the enum's value: kExpired is
// 6 and gives "expired". The SQLite queue stores these words in its state column and spells them
// out in its SQL, so a changed word would no longer match rows already stored.
constexpr const char* kWords[] = {"queued",        "held",    "sending", "accepted", "delivered",
                                  "not_delivered", "expired", "refused", "unknown",  "cancelled"};
// Catches a word missing or one too many, but not two words in the wrong order.
static_assert(std::size(kWords) == std::size(kAllStates));

}  // namespace

const char* StateWord(State state) {
    return kWords[static_cast<int>(state)];
}

std::optional<State> StateFromWord(std::string_view word) {
    for (const State state : kAllStates) {
        if (word == StateWord(state)) {
            return state;
        }
    }
    // The caller decides what an unreadable word means: ReadRows() takes the row as unknown,
    // Measure() leaves the count out.
    return std::nullopt;
}

bool IsFinal(State state) {
    switch (state) {
        case State::kQueued:
        case State::kHeld:
        case State::kSending:
        case State::kAccepted:
            return false;
        // Unknown is final too, since its message may have gone out. RecordReports() asks this
        // before it hands a report on to merged rows, so a new state that still waits for
        // something needs its own case above.
        default:
            return true;
    }
}

namespace {

std::string Numbered(std::int64_t id) {
    return "#" + std::to_string(id);
}

}  // namespace

std::optional<std::string> WhyNotCancellable(const Delivery& row) {
    const std::string is = Numbered(row.id) + " is " + StateWord(row.state);
    switch (row.state) {
        case State::kQueued:
        case State::kHeld:
            return std::nullopt;
        case State::kSending:
            return is + ": its exchange with the gateway may have begun, so it cannot be cancelled";
        case State::kCancelled:
            return Numbered(row.id) + " is cancelled already";
        // Kept apart from the default, whose words say that the message was sent.
        case State::kExpired:
            return is + ": it was never sent and never will be";
        default:
            return is +
                   ": it was sent; only a message not yet sent (queued, held) can be cancelled";
    }
}

std::optional<std::string> WhyNotResendable(const Delivery& row) {
    switch (row.state) {
        case State::kUnknown:
        case State::kRefused:
        case State::kExpired:
        case State::kNotDelivered:
            // The link to the new row is what limits a row to one resend, since its state stays as
            // it was. The new row starts without a link and can be resent in its turn.
            if (row.resentAs != 0) {
                return Numbered(row.id) + " was already resent as " + Numbered(row.resentAs);
            }
            return std::nullopt;
        default:
            return Numbered(row.id) + " is " + StateWord(row.state) +
                   ": only an unknown, refused, expired or not_delivered message can be resent";
    }
}

Attempt CancelAttempt(std::int64_t nowMs) {
    return Attempt{nowMs, "cancel", 0, "cancelled by an operator: never sent"};
}

Attempt ResendAttempt(std::int64_t nowMs, std::int64_t newId) {
    return Attempt{nowMs, "resend", 0, "resent as " + Numbered(newId)};
}

Attempt ResentFromAttempt(std::int64_t nowMs, std::int64_t oldId) {
    return Attempt{nowMs, "resend", 0, "resend of " + Numbered(oldId)};
}

NewMessage ResendMessage(const Delivery& row) {
    NewMessage message;
    message.recipients = {row.recipient};
    message.text = row.text;
    message.summary = row.summary;
    message.route = row.route;
    message.expiresInMs = row.expiresMs - row.createdMs;
    if (row.fallbackId == 0) {
        message.fallback = row.fallback;
        message.fallbackAfterMs = row.fallbackAfterMs;
    }
    return message;
}

BucketState& BucketStates::At(const std::string& route, const std::string& recipient) {
    // Creates the entry at the first mention of the pair, so Kept() and Held() may come in either
    // order: a pair with held rows only has no bucket, one with a bucket only has 0 held.
    BucketState& state = found_[{route, recipient}];
    state.route = route;
    state.recipient = recipient;
    return state;
}

void BucketStates::Kept(const std::string& route, const std::string& recipient,
                        const Bucket& bucket) {
    At(route, recipient).bucket = bucket;
}

void BucketStates::Held(const std::string& route, const std::string& recipient, std::int64_t held,
                        std::int64_t dueMs) {
    BucketState& state = At(route, recipient);
    state.held = held;
    state.heldDueMs = dueMs;
}

std::vector<BucketState> BucketStates::Sorted() const {
    std::vector<BucketState> states;
    // The map's key order, route and then recipient, is the order promised.
    for (const auto& [key, state] : found_) {
        states.push_back(state);
    }
    return states;
}

}  // namespace kalvex::relay
