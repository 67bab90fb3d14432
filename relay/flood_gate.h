// Flood control between the queue and the senders: a claimed row is offered
// to FloodControl; a row it holds goes back to the queue (held) until
// FloodControl gives its recipient's merged message, which goes out as one
// SMS for all the rows it stands for. FloodControl keeps nothing durable: at
// a start the queue's held rows come due again as any other, and the sends
// of the last 24 hours are counted under the daily cap.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "flood.h"
#include "senders.h"

namespace kalvex::relay {

class FloodGate : public Admission {
  public:
    // `rateOf` tells the rate of a row's route ("" for the message API).
    FloodGate(FloodLimits limits, std::function<std::optional<Rate>(const std::string&)> rateOf);

    // Counts sends accepted at these times (ms) under the daily cap.
    void CountSent(const std::vector<std::int64_t>& acceptedMs);

    Verdict Admit(const std::vector<Delivery>& rows, std::int64_t nowMs) override;
    void Forget(std::int64_t id) override;

    std::size_t Held() const;

  private:
    std::int64_t NextTry(FloodTime now) const;

    mutable std::mutex mutex_;
    FloodControl flood_;
    std::function<std::optional<Rate>(const std::string&)> rateOf_;
    // Merged messages FloodControl gave that wait for their rows' claim.
    std::map<std::string, std::vector<MergedMessage>> ready_;
};

}  // namespace kalvex::relay
