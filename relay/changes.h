// One change of a row's state, as the log and the metrics hear of it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "queue/queue.h"

namespace kalvex::relay {

struct Change {
    std::int64_t id = 0;
    std::string recipient;
    State from = State::kQueued;
    State to = State::kQueued;
    std::string detail;  // the gateway's id, the error, the next try; never a password
};

using ChangeSink = std::function<void(const Change&)>;

// The change that a queued fallback is, for the log.
inline Change FallbackChange(const FallbackQueued& fallback) {
    return Change{fallback.id, fallback.recipient, State::kQueued, State::kQueued,
                  "fallback of #" + std::to_string(fallback.of) + ", not delivered"};
}

}  // namespace kalvex::relay
