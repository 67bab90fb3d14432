// The maintenance loop: expiry, missing fallbacks, pruning and compaction.
#include "maintenance.h"

#include <chrono>

namespace kalvex::relay {

// Runs the queue's periodic upkeep on one background thread. Each round of Work() reports the
// turn, lets CheckClock() carry a step of the system clock into the queue's times, and then, if
// this relay gets the lead, calls RunOnce() to expire, queue fallbacks and now and then prune. The
// mutex guards only the stop flag, so the rounds themselves run without it. WatchClock() and
// OnTurn() set unguarded members the thread reads, so they come before Start().
Maintenance::Maintenance(Queue& queue, MaintenanceSettings settings, ChangeSink changed,
                         std::function<void(const std::string&)> log,
                         std::function<std::int64_t()> now)
    : queue_(queue),
      settings_(settings),
      changed_(std::move(changed)),
      log_(std::move(log)),
      now_(std::move(now)) {}

Maintenance::~Maintenance() {
    Stop();
}

void Maintenance::WatchClock(RelayClock& clock, std::function<void(std::int64_t)> stepped) {
    clock_ = &clock;
    stepped_ = std::move(stepped);
}

void Maintenance::CheckClock() {
    if (clock_ == nullptr) {
        return;
    }
    // A backward step still owed to the queue is settled before a new one is looked for. If
    // ShiftTimes() throws below, the amount stays here and the next round goes straight to the
    // shift.
    if (unshiftedMs_ == 0) {
        const std::int64_t step = clock_->StepSeen();
        if (step == 0) {
            return;
        }
        if (log_) {
            log_("the system clock stepped by " + std::to_string(step / 1000) +
                 " s: every wait keeps its length");
        }
        if (step > 0) {
            // Forward: the times move first, so that nothing comes due early.
            queue_.ShiftTimes(step);
            clock_->Follow(step);
            if (stepped_) {
                stepped_(step);
            }
            return;
        }
        // Back: the clock moves first, so that nothing comes due early;
        // the times follow (again next round if the queue fails now).
        clock_->Follow(step);
        if (stepped_) {
            stepped_(step);
        }
        unshiftedMs_ = step;
    }
    queue_.ShiftTimes(unshiftedMs_);
    unshiftedMs_ = 0;
}

void Maintenance::Start() {
    thread_ = std::thread([this] { Work(); });
}

void Maintenance::RequestStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
}

void Maintenance::Stop() {
    RequestStop();
    // False when Start() was not called or the thread is already joined, so the destructor may
    // follow an explicit Stop().
    if (thread_.joinable()) {
        thread_.join();
    }
}

bool Maintenance::Stopping() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

void Maintenance::Work() {
    for (;;) {
        if (turned_) {
            turned_();
        }
        // One try covers both steps: when the clock's shift fails, the round's expiry is skipped
        // too and does not run against unshifted times.
        try {
            CheckClock();
            // Of the relays that share a queue, one does the housekeeping.
            if (queue_.TryLead()) {
                RunOnce(now_());
            }
        } catch (const QueueError&) {
            // A queue that cannot be written is the senders' health to tell;
            // the next round tries again.
        }
        std::unique_lock<std::mutex> lock(mutex_);
        // Returns true as soon as a stop is requested, even one made during the round, and false
        // when the interval ran out.
        if (wake_.wait_for(lock, std::chrono::milliseconds(settings_.everyMs),
                           [this] { return stopping_; })) {
            return;
        }
    }
}

void Maintenance::RunOnce(std::int64_t nowMs, bool prune) {
    for (const Delivery& row : queue_.Expire(nowMs)) {
        if (changed_) {
            changed_(Change{row.id, row.recipient, row.state, State::kExpired,
                            "past its expiry, never sent"});
        }
    }
    for (const FallbackQueued& fallback : queue_.AddMissingFallbacks(nowMs)) {
        if (changed_) {
            changed_(FallbackChange(fallback));
        }
    }
    // Zero means not pruned yet, so the first round prunes. With the default 300000, a pruning at
    // 1000000 is followed by one from 1300000 on. A time before the last pruning prunes at once
    // instead of waiting for the clock to catch up.
    if (prune || lastPruneMs_ == 0 || nowMs - lastPruneMs_ >= settings_.pruneEveryMs ||
        nowMs < lastPruneMs_) {
        lastPruneMs_ = nowMs;
        Prune(nowMs);
    }
}

void Maintenance::Prune(std::int64_t nowMs) {
    Pruned total;
    for (;;) {
        const Pruned pruned = queue_.Prune(nowMs - settings_.keepMs, nowMs - settings_.keysKeptMs,
                                           settings_.pruneBatch);
        total.rows += pruned.rows;
        total.keys += pruned.keys;
        if (pruned.rows != 0) {
            queue_.Compact();
        }
        // Checked between batches, so that Stop() waits for the batch under way and not for the
        // whole backlog.
        if (!pruned.more || Stopping()) {
            break;
        }
    }
    if ((total.rows != 0 || total.keys != 0) && log_) {
        log_("pruned " + std::to_string(total.rows) + " message(s) that ended more than " +
             std::to_string(settings_.keepMs / (24 * 3600 * 1000LL)) + " day(s) ago and " +
             std::to_string(total.keys) + " idempotency key(s)");
    }
}

}  // namespace kalvex::relay
