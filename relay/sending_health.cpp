// The senders' state: account pauses with their probe, the queue's
// writability with its tries, and the gateway's return.
#include "sending_health.h"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace kalvex::relay {
namespace {

// How often a sender looks again while the relay holds no lease.
constexpr std::int64_t kLeaseLookMs = 200;

// A reason other than the two tested gets the credit floor's words, so a new pause reason needs a
// branch of its own here.
std::string AccountWords(const std::string& reason) {
    if (reason == "no_credit") {
        return "the gateway refused the send for lack of credit";
    }
    if (reason == "bad_login") {
        return "the gateway refused the login or password";
    }
    return "the credit is below min_credit";
}

}  // namespace

// With several problems at once only the first is told: the queue before the lease, the lease
// before the account.
std::string HealthStatus::Problem() const {
    if (!queueError.empty()) {
        return "the queue cannot be written: " + queueError;
    }
    if (!leaseError.empty()) {
        return "queue: this relay holds no lease, nothing new is sent: " + leaseError;
    }
    if (!accountPause.empty()) {
        return "sending waits: " + AccountWords(accountPause);
    }
    return "";
}

SendingHealth::SendingHealth(
    HealthSettings settings,
    std::function<void(const HealthStatus&, const std::string& line)> changed)
    : settings_(settings), changed_(std::move(changed)) {}

// Doubles `first` once per try up to `max`: 250 with a max of 10000 gives 250 for 0 tries, 2000
// for 3 and 10000 for 6. The loop ends once `max` is reached, so a long run of failures does not
// keep doubling towards an overflow.
std::int64_t SendingHealth::Delay(std::int64_t first, std::int64_t max, int tries) const {
    std::int64_t delay = first;
    for (int i = 0; i < tries && delay < max; ++i) {
        delay *= 2;
    }
    return std::min(delay, max);
}

// Asking has an effect: a permit given during a failure or a pause takes the single queue try or
// probe, which stays out until an outcome, a write's result or ProbeUnused() frees it.
SendingHealth::Permit SendingHealth::MayClaim(std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    Permit permit;
    if (nowMs >= leaseUntilMs_) {
        // The heartbeat's next renewal ends the wait.
        permit.claim = false;
        permit.retryAtMs = nowMs + kLeaseLookMs;
        return permit;
    }
    // With queueSettleMs 1000, a failure at 5000 and a write at 5400, the failure ends at the
    // first look from 6000 on.
    if (!status_.queueError.empty() && writtenSinceFailure_ &&
        nowMs - lastQueueFailureMs_ >= settings_.queueSettleMs) {
        EndQueueFailure();
    }
    if (!status_.queueError.empty()) {
        if (queueTryOut_ || nowMs < nextQueueTryMs_) {
            permit.claim = false;
            // While a try is out its next time may already have passed; the extra millisecond
            // keeps the answer in the future.
            permit.retryAtMs = std::max(nextQueueTryMs_, nowMs + 1);
            return permit;
        }
        // One try at a time; its commit, or its failure, says what comes next.
        queueTryOut_ = true;
        // queueTries_ is only read here, as QueueFailed() counts the failures. Moving the time now
        // keeps tries apart even after a write that went through but has not settled yet.
        nextQueueTryMs_ =
            nowMs + Delay(settings_.queueRetryFirstMs, settings_.queueRetryMaxMs, queueTries_);
    }
    if (!status_.accountPause.empty()) {
        if (probeOut_ || nowMs < nextProbeMs_) {
            // The queue try taken just above is given back: this caller claims nothing and may
            // write nothing, so the flag could stay set and hold up the others.
            queueTryOut_ = false;
            permit.claim = false;
            permit.retryAtMs = std::max(nextProbeMs_, nowMs + 1);
            return permit;
        }
        probeOut_ = true;
        permit.probe = true;
    }
    return permit;
}

bool SendingHealth::Running() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_.Ok();
}

// The probe's commit went through but found no row to send. Neither the probe's time nor its count
// moves, so the next look may probe at once.
void SendingHealth::ProbeUnused() {
    std::lock_guard<std::mutex> lock(mutex_);
    probeOut_ = false;
    queueTryOut_ = false;
}

// Runs with mutex_ held by the caller, so `changed_` must not call back into this object: the
// mutex is not recursive and would deadlock.
void SendingHealth::Report(std::string line) {
    if (changed_) {
        changed_(status_, line);
    }
}

void SendingHealth::Pause(const std::string& reason, std::int64_t nowMs, std::string line) {
    // The probe's outcome, or the first of a pause, sets the next probe; a
    // send that was under way when the pause began does not.
    if (probeOut_ || status_.accountPause.empty()) {
        // The count rises after its use: with probeFirstMs 5000 and probeMaxMs 60000 the waits are
        // 5, 10, 20, 40, then 60 s.
        nextProbeMs_ = nowMs + Delay(settings_.probeFirstMs, settings_.probeMaxMs, probeTries_++);
    }
    probeOut_ = false;
    if (status_.accountPause != reason) {
        status_.accountPause = reason;
        Report(std::move(line));
    }
}

// True makes the sender release the rows waiting on their back-off. That is due after a pause or
// after any send that did not go out, so both are read before they are cleared.
bool SendingHealth::Accepted(double credit, std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool wasPaused = !status_.accountPause.empty();
    const bool back = wasPaused || notSentSince_;
    notSentSince_ = false;
    char amount[32];
    std::snprintf(amount, sizeof amount, "%.2f", credit);
    if (settings_.minCredit > 0 && credit < settings_.minCredit) {
        Pause("min_credit", nowMs,
              std::string("sending held: the credit ") + amount +
                  " is below min_credit; messages wait, one goes as a probe of the credit");
        // A pause that was already on goes on, so nothing is released; the acceptance that ends it
        // returns true through `wasPaused`.
        return back && !wasPaused;
    }
    probeOut_ = false;
    probeTries_ = 0;
    if (wasPaused) {
        status_.accountPause.clear();
        Report(std::string("sending resumed: the gateway accepted a message, the credit is ") +
               amount);
    }
    return back;
}

void SendingHealth::AccountRefused(messaging::GatewayRefusal refusal, std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::string reason = messaging::AccountReason(refusal);
    Pause(reason, nowMs,
          "sending paused: " + AccountWords(reason) +
              "; nothing was sent, messages stay queued and one goes as a probe, at most a "
              "minute apart");
}

// Starts no pause, but makes the next acceptance count as the gateway's return. A probe that did
// not go out tells nothing of the account, so the pause stays and the next probe waits longer.
void SendingHealth::NotSent(std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    notSentSince_ = true;
    if (probeOut_) {
        probeOut_ = false;
        nextProbeMs_ = nowMs + Delay(settings_.probeFirstMs, settings_.probeMaxMs, probeTries_++);
    }
}

void SendingHealth::OtherOutcome(std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (probeOut_) {
        probeOut_ = false;
        nextProbeMs_ = nowMs + Delay(settings_.probeFirstMs, settings_.probeMaxMs, probeTries_++);
    }
}

// Every failure, from whichever sender, lengthens the back-off; only the first one's reason is
// kept and reported.
void SendingHealth::QueueFailed(const std::string& why, std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    queueTryOut_ = false;
    // The failed write may belong to a probe that claimed no row, for which no outcome would come
    // to free the flag.
    probeOut_ = false;
    lastQueueFailureMs_ = nowMs;
    writtenSinceFailure_ = false;
    nextQueueTryMs_ =
        nowMs + Delay(settings_.queueRetryFirstMs, settings_.queueRetryMaxMs, queueTries_++);
    if (status_.queueError.empty()) {
        status_.queueError = why;
        Report("the queue cannot be written (" + why +
               "): nothing new is claimed, tried again with back-off");
    }
}

void SendingHealth::QueueWritten(std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    queueTryOut_ = false;
    if (status_.queueError.empty()) {
        return;
    }
    if (nowMs - lastQueueFailureMs_ < settings_.queueSettleMs) {
        // Told once the second has passed without a failure (MayClaim()).
        writtenSinceFailure_ = true;
        return;
    }
    EndQueueFailure();
}

// The caller holds mutex_. With the count at zero, the next failure starts again from
// queueRetryFirstMs.
void SendingHealth::EndQueueFailure() {
    queueTries_ = 0;
    writtenSinceFailure_ = false;
    status_.queueError.clear();
    Report("the queue can be written again: sending goes on");
}

void SendingHealth::LeaseHeld(std::int64_t untilMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    leaseUntilMs_ = untilMs;
    if (!status_.leaseError.empty()) {
        status_.leaseError.clear();
        Report("this relay holds a lease on the queue again: sending goes on");
    }
}

void SendingHealth::LeaseLost(const std::string& why) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The lowest value makes MayClaim() and MayStart() refuse at any time until LeaseHeld() sets a
    // new end.
    leaseUntilMs_ = std::numeric_limits<std::int64_t>::min();
    if (status_.leaseError.empty()) {
        status_.leaseError = why;
        Report("this relay lost its lease on the queue (" + why +
               "): no new exchange starts until it holds a new one");
    }
}

// Asked again just before the request, since the lease can lapse between the claim and its commit
// reaching the disk. The end itself no longer counts as held, as in MayClaim().
bool SendingHealth::MayStart(std::int64_t nowMs) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return nowMs < leaseUntilMs_;
}

// Moves the deadlines along with a step of the clock so that the time left stays the same: a lease
// with 5 s to go still has 5 s after a jump of an hour.
void SendingHealth::ShiftTimes(std::int64_t stepMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The two extremes are markers, not times: shifting them could overflow or turn them into
    // ordinary deadlines.
    if (leaseUntilMs_ != std::numeric_limits<std::int64_t>::max() &&
        leaseUntilMs_ != std::numeric_limits<std::int64_t>::min()) {
        leaseUntilMs_ += stepMs;
    }
    nextProbeMs_ += stepMs;
    nextQueueTryMs_ += stepMs;
}

HealthStatus SendingHealth::Status() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return status_;
}

}  // namespace kalvex::relay
