// The wall clock in milliseconds since the epoch, as the relay's queue
// keeps its times, for the tests that drive its units in process.
#pragma once

#include <chrono>
#include <cstdint>

namespace kalvex::relay {

inline std::int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace kalvex::relay
