// Exponential back-off with jitter: the wait before try `tries` + 1.
#pragma once

#include <cstdint>
#include <random>

namespace kalvex::relay {

struct Backoff {
    std::int64_t firstMs = 2000;
    std::int64_t maxMs = 300000;

    // firstMs * 2^tries, at most maxMs, then a random part of it between a
    // half and the whole (so that many waiting rows do not come due at once).
    std::int64_t Delay(std::int64_t tries, std::mt19937_64& random) const;
};

}  // namespace kalvex::relay
