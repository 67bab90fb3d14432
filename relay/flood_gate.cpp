// Offering the claimed rows of one recipient to flood control and acting on
// its verdict.
#include "flood_gate.h"

namespace kalvex::relay {
namespace {

// Turns the queue's rows and millisecond times into what FloodControl takes, and its answer back
// into a verdict for the queue. One mutex guards FloodControl, so that counting earlier sends and
// admitting new rows cannot interleave. Sends from before a start must go through CountSent()
// before the first Admit(), or the daily cap starts out too generous.
FloodTime AtMs(std::int64_t ms) {
    return FloodTime(
        std::chrono::duration_cast<FloodClock::duration>(std::chrono::milliseconds(ms)));
}

std::int64_t MsOf(FloodTime time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

}  // namespace

FloodGate::FloodGate(FloodLimits limits,
                     std::function<std::optional<Rate>(const std::string&)> rateOf,
                     std::function<void(const std::string&)> cutLog)
    : flood_(limits), rateOf_(std::move(rateOf)), cutLog_(std::move(cutLog)) {}

void FloodGate::CountSent(const std::vector<std::int64_t>& acceptedMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const std::int64_t ms : acceptedMs) {
        flood_.CountSent(AtMs(ms));
    }
}

// `rows` must not be empty and must share one recipient and route, since both are read from the
// first row alone.
Admission::Verdict FloodGate::Admit(const std::vector<Delivery>& rows, std::int64_t nowMs) {
    std::vector<FloodMessage> messages;
    messages.reserve(rows.size());
    for (const Delivery& row : rows) {
        messages.push_back(FloodMessage{row.id, row.text, row.summary});
    }
    FloodVerdict flood;
    {
        // rateOf_ runs under this lock, so it must not call back into the gate.
        std::lock_guard<std::mutex> lock(mutex_);
        flood = flood_.Admit(rows.front().recipient, rateOf_(rows.front().route), messages,
                             AtMs(nowMs));
    }
    Verdict verdict;
    verdict.send = flood.send;
    verdict.text = flood.text;
    verdict.why = flood.why;
    // At least one millisecond ahead, so that held rows are not due again at the same instant.
    verdict.notBeforeMs = std::max(MsOf(flood.notBefore), nowMs + 1);
    if (flood.send && flood.cut && cutLog_) {
        cutLog_("the merged text for " + rows.front().recipient + " of " +
                std::to_string(rows.size()) + " messages was cut to fit");
    }
    return verdict;
}

}  // namespace kalvex::relay
