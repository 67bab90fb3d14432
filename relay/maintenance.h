// The queue's housekeeping, on a thread of its own: every second the
// messages past their expiry are expired and the fallbacks that are due
// and missing (no report within the fallback time, a row that ended
// without delivery before a crash) are queued; every few minutes the
// messages that reached their end longer than `keep` ago are removed with
// their attempts, so are old idempotency keys, and the space is given back
// to the file system, so that the file stops growing at a steady load. It
// also watches the relay's clock: after a step of the system clock the
// queue's pending times are shifted by it, and the clock follows.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "changes.h"
#include "queue/queue.h"
#include "relay_clock.h"

namespace kalvex::relay {

struct MaintenanceSettings {
    std::int64_t everyMs = 1000;                    // expiry and missing fallbacks
    std::int64_t pruneEveryMs = 300000;             // pruning and giving space back
    std::int64_t keepMs = 30LL * 24 * 3600 * 1000;  // final rows kept at least
    std::int64_t keysKeptMs = 2 * kKeyKeptMs;       // twice the promise: clock steps
    std::size_t pruneBatch = 2000;                  // rows removed in one commit
};

class Maintenance {
  public:
    // `changed` hears each expiry and fallback; `log` one line per pruning
    // that removed something.
    Maintenance(Queue& queue, MaintenanceSettings settings, ChangeSink changed,
                std::function<void(const std::string&)> log, std::function<std::int64_t()> now);
    ~Maintenance();  // Stop()
    Maintenance(const Maintenance&) = delete;
    Maintenance& operator=(const Maintenance&) = delete;

    // Before Start(): the clock to watch, and who else keeps times on it
    // (told the step once the queue's times moved).
    void WatchClock(RelayClock& clock, std::function<void(std::int64_t stepMs)> stepped);

    // Before Start(): called at each round (the watchdog's sign that the loop turns).
    void OnTurn(std::function<void()> turned) { turned_ = std::move(turned); }

    void Start();
    void RequestStop();
    void Stop();

    // Looks for a step of the system clock and, after one, shifts the
    // queue's times and lets the clock follow. For tests and the thread.
    void CheckClock();

    // One round at `nowMs`: expiry and fallbacks, and pruning when its
    // interval has passed since the last (or `prune`). For tests and the thread.
    void RunOnce(std::int64_t nowMs, bool prune = false);

  private:
    void Work();
    bool Stopping();
    void Prune(std::int64_t nowMs);

    Queue& queue_;
    MaintenanceSettings settings_;
    ChangeSink changed_;
    std::function<void(const std::string&)> log_;
    std::function<std::int64_t()> now_;
    std::int64_t lastPruneMs_ = 0;
    RelayClock* clock_ = nullptr;
    std::function<void(std::int64_t)> stepped_;
    std::function<void()> turned_;
    std::int64_t unshiftedMs_ = 0;  // a step the clock followed that the queue has yet to
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kalvex::relay
