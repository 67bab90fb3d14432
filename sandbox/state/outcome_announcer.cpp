// The announcer's thread: waiting for the next delivery time and telling of
// the messages that reach it.
#include "outcome_announcer.h"

#include <limits>
#include <utility>

namespace kalvex::sandbox::state {
namespace {

// Outcomes told per look; more wait for the next, which follows at once.
constexpr std::size_t kBatch = 500;
// A sequence beyond every message's: all outcomes at that time are told.
constexpr std::uint64_t kAllAtThatTime = std::numeric_limits<std::int64_t>::max();
// How long to sleep when no outcome is due at all.
constexpr std::chrono::minutes kIdle{10};

}  // namespace

OutcomeAnnouncer::OutcomeAnnouncer(const Store& store,
                                   std::function<void(const StoredMessage&)> announce)
    : store_(store), announce_(std::move(announce)), thread_([this] { Run(); }) {}

OutcomeAnnouncer::~OutcomeAnnouncer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void OutcomeAnnouncer::Wake() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        woken_ = true;
    }
    changed_.notify_all();
}

void OutcomeAnnouncer::Run() {
    // What has been told: every outcome up to (told, toldSequence).
    TimePoint told = store_.Now();
    std::uint64_t toldSequence = kAllAtThatTime;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        lock.unlock();
        const TimePoint now = store_.Now();
        std::vector<StoredMessage> reached;
        std::optional<TimePoint> next;
        try {
            reached = store_.OutcomesBetween(told, toldSequence, now, kBatch);
            for (const StoredMessage& message : reached) {
                announce_(message);
            }
            if (reached.size() == kBatch) {
                told = reached.back().outcomeAt;
                toldSequence = reached.back().sequence;
            } else {
                told = now;
                toldSequence = kAllAtThatTime;
            }
            next = store_.NextOutcomeAfter(told);
        } catch (const StoreError&) {
            // A failing database: the page misses these events; look again later.
            reached.clear();
            next = now + std::chrono::seconds(1);
        }
        lock.lock();
        if (reached.size() == kBatch) {
            continue;
        }
        // The system clock and the steady clock may drift apart; waking a
        // little late is harmless, so the wait is measured in steady time.
        const auto wait =
            next ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(*next - now)
                 : std::chrono::steady_clock::duration(kIdle);
        changed_.wait_for(lock, wait, [this] { return woken_ || stopping_; });
        woken_ = false;
    }
}

}  // namespace kalvex::sandbox::state
