// The relay's clock: milliseconds since the epoch (UTC) that move on the
// monotonic clock, so that a step of the system clock neither delays every
// retry and report by the step (a step back) nor expires what waits (a
// step forward). The maintenance loop looks for steps each second; when it
// finds one, the stored times of what is pending are shifted by the step
// and the clock follows the system clock again, so that every wait keeps
// its length and the times shown stay the system's UTC.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>

namespace kalvex::relay {

class RelayClock {
  public:
    using Source = std::function<std::int64_t()>;  // milliseconds

    // `wall`: the system clock since the epoch; `steady`: a monotonic one.
    // Steps of up to `toleranceMs` are ordinary drift and not looked at.
    explicit RelayClock(Source wall = {}, Source steady = {}, std::int64_t toleranceMs = 1000);

    std::int64_t NowMs() const;
    // How far the system clock stepped from this clock (0 within the tolerance).
    std::int64_t StepSeen() const;
    // This clock jumps by `stepMs`: it follows the system clock again.
    void Follow(std::int64_t stepMs);

  private:
    Source wall_;
    Source steady_;
    std::int64_t toleranceMs_;
    std::atomic<std::int64_t> offsetMs_;  // wall - steady when last followed
};

}  // namespace kalvex::relay
