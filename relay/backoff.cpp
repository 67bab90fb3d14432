// The back-off wait with jitter.
#include "backoff.h"

#include <algorithm>

namespace kalvex::relay {

// Doubling stops at maxMs, whatever `tries` is: with the defaults 256000 becomes 512000, is cut to
// 300000, and the wait falls in 150000..300000 ms.
std::int64_t Backoff::Delay(std::int64_t tries, std::mt19937_64& random) const {
    std::int64_t delay = std::max<std::int64_t>(firstMs, 1);
    for (std::int64_t i = 0; i < tries && delay < maxMs; ++i) {
        delay *= 2;
    }
    delay = std::min(delay, std::max(maxMs, firstMs));
    std::uniform_int_distribution<std::int64_t> part(delay / 2, delay);
    return part(random);
}

}  // namespace kalvex::relay
