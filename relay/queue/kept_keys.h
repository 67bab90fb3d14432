// Idempotency keys as both backends keep them: a key's answer (its ids
// as text) and what a request with a kept key gets.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "queue/queue.h"

namespace kalvex::relay {

// "4,5,6" and back.
std::string JoinIds(const std::vector<std::int64_t>& ids);
std::vector<std::int64_t> SplitIds(const std::string& text);

// A kept key: the answer it gives, the fingerprint of the request that
// queued, and when that came.
struct KeptKey {
    Queued answer;
    std::string fingerprint;
    std::int64_t createdMs = 0;
};

// What a request with a key already kept gets: the kept answer (a repeat),
// a conflict (another fingerprint), or nothing (past its window: queue it
// anew).
std::optional<Queued> AnswerToKept(const KeptKey& kept, const NewMessage& message,
                                   std::int64_t nowMs);

// Whether a send that ended so may have gone out (it keeps what its claim
// took of the limits).
inline bool GoneOut(State state) {
    return state == State::kAccepted || state == State::kUnknown;
}

}  // namespace kalvex::relay
