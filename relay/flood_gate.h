// Flood control between the queue and the senders: the rows claimed for one
// recipient (the one due first and those held before it) are offered to
// FloodControl, which lets them go as one SMS or holds them all until a
// time; held rows go back to the queue, marked held, due then. FloodControl
// keeps no message; at a start the sends of the last 24 hours are counted
// under the daily cap.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "flood.h"
#include "senders.h"

namespace kalvex::relay {

class FloodGate : public Admission {
  public:
    // `rateOf` tells the rate of a row's route ("" for the message API);
    // `cutLog` hears of each merged text that had to be cut.
    FloodGate(FloodLimits limits, std::function<std::optional<Rate>(const std::string&)> rateOf,
              std::function<void(const std::string&)> cutLog);

    // Counts sends accepted at these times (ms) under the daily cap.
    void CountSent(const std::vector<std::int64_t>& acceptedMs);

    Verdict Admit(const std::vector<Delivery>& rows, std::int64_t nowMs) override;

  private:
    std::mutex mutex_;
    FloodControl flood_;
    std::function<std::optional<Rate>(const std::string&)> rateOf_;
    std::function<void(const std::string&)> cutLog_;
};

}  // namespace kalvex::relay
