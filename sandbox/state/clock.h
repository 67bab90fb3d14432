// The sandbox's notion of time: wall-clock points, and a clock that tests
// can replace.
#pragma once

#include <chrono>
#include <functional>

namespace kalvex::sandbox::state {

using TimePoint = std::chrono::system_clock::time_point;
using Clock = std::function<TimePoint()>;

// `clock`, or the system clock when it is empty.
inline Clock OrSystemClock(Clock clock) {
    if (clock) {
        return clock;
    }
    return [] { return std::chrono::system_clock::now(); };
}

}  // namespace kalvex::sandbox::state
