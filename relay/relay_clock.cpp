// The relay's clock on the monotonic clock, with the system's steps seen.
#include "relay_clock.h"

#include <chrono>

namespace kalvex::relay {
namespace {

// Computes the time as the steady clock plus an offset taken from the system clock, so a system
// step shows up as a difference until Follow adds it to the offset.
std::int64_t SystemMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// offsetMs_ calls both sources, so it must stay declared after them.
RelayClock::RelayClock(Source wall, Source steady, std::int64_t toleranceMs)
    : wall_(wall ? std::move(wall) : Source(SystemMs)),
      steady_(steady ? std::move(steady) : Source(SteadyMs)),
      toleranceMs_(toleranceMs),
      offsetMs_(wall_() - steady_()) {}

std::int64_t RelayClock::NowMs() const {
    return steady_() + offsetMs_.load();
}

// With the default tolerance a difference of 1000 gives 0, 1001 gives 1001 and -5000 gives -5000.
std::int64_t RelayClock::StepSeen() const {
    const std::int64_t step = wall_() - NowMs();
    return step > toleranceMs_ || step < -toleranceMs_ ? step : 0;
}

void RelayClock::Follow(std::int64_t stepMs) {
    offsetMs_ += stepMs;
}

}  // namespace kalvex::relay
