#include "flood_gate.h"

#include <algorithm>

namespace kalvex::relay {
namespace {

FloodTime AtMs(std::int64_t ms) {
    return FloodTime(
        std::chrono::duration_cast<FloodClock::duration>(std::chrono::milliseconds(ms)));
}

std::int64_t MsOf(FloodTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// Held rows are looked at again at least this often.
constexpr std::int64_t kLongestHoldMs = 60'000;

}  // namespace

FloodGate::FloodGate(FloodLimits limits,
                     std::function<std::optional<Rate>(const std::string&)> rateOf)
    : flood_(limits), rateOf_(std::move(rateOf)) {}

void FloodGate::CountSent(const std::vector<std::int64_t>& acceptedMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::int64_t ms : acceptedMs) {
        flood_.CountSent(AtMs(ms));
    }
}

std::int64_t FloodGate::NextTry(FloodTime now) const {
    const std::int64_t latest = MsOf(now) + kLongestHoldMs;
    const std::optional<FloodTime> due = flood_.NextDue(now);
    return due ? std::clamp(MsOf(*due), MsOf(now) + 1, latest) : latest;
}

Admission::Verdict FloodGate::Admit(const std::vector<Delivery>& rows, std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    const FloodTime now = AtMs(nowMs);
    for (MergedMessage& merged : flood_.Due(now)) {
        ready_[merged.recipient].push_back(std::move(merged));
    }
    const Delivery& first = rows.front();
    Verdict verdict;
    if (!first.held) {
        FloodMessage message{static_cast<std::uint64_t>(first.id), first.text,
                             first.summary.empty() ? first.text : first.summary};
        if (flood_.Offer(first.recipient, rateOf_(first.route), std::move(message), now)) {
            verdict.text = first.text;
            return verdict;
        }
        verdict.send = false;
        verdict.why = "over the flood limit for " + first.recipient;
        verdict.notBeforeMs = NextTry(now);
        return verdict;
    }
    auto ready = ready_.find(first.recipient);
    if (ready == ready_.end() || ready->second.empty()) {
        verdict.send = false;
        verdict.why = "still over the flood limit for " + first.recipient;
        verdict.notBeforeMs = NextTry(now);
        return verdict;
    }
    MergedMessage merged = std::move(ready->second.front());
    ready->second.erase(ready->second.begin());
    if (ready->second.empty()) {
        ready_.erase(ready);
    }
    verdict.text = merged.text;
    for (const std::uint64_t id : merged.ids) {
        verdict.sendIds.push_back(static_cast<std::int64_t>(id));
    }
    verdict.why = "held behind the merged message";
    verdict.notBeforeMs = NextTry(now);
    return verdict;
}

void FloodGate::Forget(std::int64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    flood_.Forget(static_cast<std::uint64_t>(id));
}

std::size_t FloodGate::Held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return flood_.Held();
}

}  // namespace kalvex::relay
