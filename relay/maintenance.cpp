// The maintenance loop: expiry, missing fallbacks, pruning and compaction.
#include "maintenance.h"

#include <chrono>

namespace kalvex::relay {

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
        try {
            RunOnce(now_());
        } catch (const QueueError&) {
            // A queue that cannot be written is the senders' health to tell;
            // the next round tries again.
        }
        std::unique_lock<std::mutex> lock(mutex_);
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
