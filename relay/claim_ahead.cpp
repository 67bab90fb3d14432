// ClaimAhead: a sender's queue writes on a thread of their own, with the
// claim handed over before its commit is durable.
#include "claim_ahead.h"

#include <utility>

namespace kalvex::relay {

// Start() hands a write to the thread under mutex_; Run() passes it to Queue::Advance and
// publishes first the claim, then the result. Decided(), Durable() and Finish() wait on changed_
// for those two stages.
ClaimAhead::ClaimAhead(Queue& queue) : queue_(queue), thread_([this] { Run(); }) {}

ClaimAhead::~ClaimAhead() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        changed_.notify_all();
    }
    thread_.join();
}

void ClaimAhead::Start(const std::string& claimant, SenderWrite write) {
    std::lock_guard<std::mutex> lock(mutex_);
    claimant_ = claimant;
    write_ = std::move(write);
    decided_ = false;
    claim_.reset();
    done_ = false;
    result_ = Result{};
    asked_ = true;
    changed_.notify_all();
}

const Claim* ClaimAhead::Decided() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return decided_ || done_; });
    // While the write is under way its claim is handed out although the commit can still fail;
    // once it has ended, only a successful one counts. The pointer leads into claim_, which the
    // next Start() resets.
    return claim_ && (!done_ || result_.ok) ? &*claim_ : nullptr;
}

bool ClaimAhead::Durable(std::chrono::milliseconds atMost) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, atMost, [this] { return done_; }) && result_.ok &&
           result_.recorded.notStarted.empty();
}

const ClaimAhead::Result& ClaimAhead::Finish() {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return done_; });
    return result_;
}

void ClaimAhead::Run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return asked_ || stopping_; });
        // A write asked for before stopping_ was set is still carried out; the thread ends only
        // when none is pending.
        if (!asked_) {
            return;
        }
        asked_ = false;
        const std::string claimant = claimant_;
        SenderWrite write = std::move(write_);
        const bool claimNow = write.next.has_value();
        if (claimNow) {
            // mutex_ is released before Advance runs, so this callback can take it and wake
            // Decided() before the write has ended.
            write.next->decided = [this](const Claim& claim) {
                std::lock_guard<std::mutex> decidedLock(mutex_);
                claim_ = claim;
                decided_ = true;
                changed_.notify_all();
            };
        }
        lock.unlock();
        Result result;
        try {
            result.recorded = queue_.Advance(claimant, write);
            result.ok = true;
        } catch (const QueueError& failure) {
            result.error = failure.what();
        }
        lock.lock();
        // Stored in the same hold of the lock as done_, so whoever sees done_ finds the result and
        // the claim complete.
        result_ = std::move(result);
        if (result_.ok && claimNow && !decided_) {
            claim_ = result_.recorded.next;  // a queue that decides only as it commits
        }
        done_ = true;
        changed_.notify_all();
    }
}

}  // namespace kalvex::relay
