// The loops that must keep turning (each sender, the maintenance), watched
// for the service manager's watchdog: each loop says when it turns, and a
// loop whose last turn is older than its limit is stuck. A limit is longer
// than the longest wait a healthy loop makes (a sender's, the longest
// exchange), so that a slow gateway is never taken for a stuck relay.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace kalvex::relay {

class LoopWatch {
  public:
    // A loop named `name` ("sender 2"), stuck when it has not turned for
    // `limitMs`; it counts as having turned at `nowMs`. Its index for Turned().
    std::size_t Add(std::string name, std::int64_t limitMs, std::int64_t nowMs);
    // Loop `index` turned at `nowMs`. Lock-free: called from the loops.
    void Turned(std::size_t index, std::int64_t nowMs);
    // The first stuck loop's name and how long it has not turned, as "sender
    // 2 has not turned for 40 s"; "" when none is stuck.
    std::string Stuck(std::int64_t nowMs) const;

  private:
    struct Loop {
        std::string name;
        std::int64_t limitMs = 0;
        std::atomic<std::int64_t> turnedMs{0};
    };
    mutable std::mutex mutex_;  // guards the deque's shape, not the turns
    std::deque<Loop> loops_;    // stable addresses
};

}  // namespace kalvex::relay
