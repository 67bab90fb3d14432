// The queue's value types: the words of the states.
#include "queue/queue.h"

namespace kalvex::relay {
namespace {

constexpr const char* kWords[] = {"queued",        "held",    "sending", "accepted", "delivered",
                                  "not_delivered", "expired", "refused", "unknown"};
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
    return std::nullopt;
}

bool IsFinal(State state) {
    switch (state) {
        case State::kQueued:
        case State::kHeld:
        case State::kSending:
        case State::kAccepted:
            return false;
        default:
            return true;
    }
}

}  // namespace kalvex::relay
