// The turns of the loops that must keep turning, and which one is stuck.
#include "loop_watch.h"

namespace kalvex::relay {

std::size_t LoopWatch::Add(std::string name, std::int64_t limitMs, std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    Loop& loop = loops_.emplace_back();
    loop.name = std::move(name);
    loop.limitMs = limitMs;
    loop.turnedMs = nowMs;
    return loops_.size() - 1;
}

void LoopWatch::Turned(std::size_t index, std::int64_t nowMs) {
    // Loops are added before they start, so the deque no longer changes.
    loops_[index].turnedMs.store(nowMs, std::memory_order_relaxed);
}

std::string LoopWatch::Stuck(std::int64_t nowMs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Loop& loop : loops_) {
        const std::int64_t quietMs = nowMs - loop.turnedMs.load(std::memory_order_relaxed);
        if (quietMs > loop.limitMs) {
            return loop.name + " has not turned for " + std::to_string(quietMs / 1000) + " s";
        }
    }
    return "";
}

}  // namespace kalvex::relay
