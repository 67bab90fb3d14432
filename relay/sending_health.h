// What lets the senders send, as one state: the account (the gateway refused
// it for no credit or a wrong login, or the credit is below min_credit: one
// probe at a back-off of up to a minute, the rest waits) and the queue (it
// cannot be written, a full disk or a read-only file: one try at a back-off,
// the rest waits). Each change of state is told once, with its reason, for
// the log, /healthz and the metrics. It also tells when the gateway came
// back after sends that did not go out, so that what waits on its own
// back-off can go at once, in queue order. Times are given by the caller.
// It also holds the relay's lease on a shared queue (membership.h): past
// it, no sender claims or starts an exchange until a new one is held.
#pragma once

#include <cstdint>
#include <limits>
#include <functional>
#include <mutex>
#include <string>

#include "gateway_refusal.h"

namespace kalvex::relay {

struct HealthSettings {
    std::int64_t probeFirstMs = 1000;  // the first probe after a pause, doubling
    std::int64_t probeMaxMs = 60000;
    std::int64_t queueRetryFirstMs = 250;  // the first try after a queue failure, doubling
    std::int64_t queueRetryMaxMs = 10000;
    std::int64_t queueSettleMs = 1000;  // without a failure before a success ends the state
    double minCredit = 0;               // 0: no floor
};

struct HealthStatus {
    // Why sending waits for the account: "no_credit", "bad_login",
    // "min_credit"; "" when it does not.
    std::string accountPause;
    std::string queueError;  // why the queue cannot be written; "" when it can
    std::string leaseError;  // why this relay holds no lease on the queue; "" when it does
    bool Ok() const { return accountPause.empty() && queueError.empty() && leaseError.empty(); }
    // One sentence for /healthz and the log; "" when all is well.
    std::string Problem() const;
};

class SendingHealth {
  public:
    // `changed` hears every change of the status, with the line to log.
    SendingHealth(HealthSettings settings,
                  std::function<void(const HealthStatus&, const std::string& line)> changed);

    // Whether a sender may claim now. While sending waits, one sender at a
    // time is let through when the back-off has passed (`probe`), and must
    // then report what came of it (an outcome below, or ProbeUnused()).
    struct Permit {
        bool claim = true;
        bool probe = false;
        std::int64_t retryAtMs = 0;  // without claim: when to ask again
    };
    Permit MayClaim(std::int64_t nowMs);
    // Whether claims go on as usual (nothing waits): for the claim that
    // shares a commit with a record.
    bool Running() const;
    // A probe found nothing to send.
    void ProbeUnused();

    // What a send came to. Accepted() is true when the gateway came back:
    // the send ended a pause, or sends before it did not go out.
    bool Accepted(double credit, std::int64_t nowMs);
    void AccountRefused(messaging::GatewayRefusal refusal, std::int64_t nowMs);
    void NotSent(std::int64_t nowMs);
    void OtherOutcome(std::int64_t nowMs);  // unknown, or refused for the message

    // A write to the queue failed, or one went through. A success ends the
    // state once a second has passed without a failure (told by the first
    // look after it), so that writes of several sizes on a disk that is
    // nearly full do not make it flap.
    void QueueFailed(const std::string& why, std::int64_t nowMs);
    void QueueWritten(std::int64_t nowMs);

    // The relay's lease on the queue holds until `untilMs` (before it ends
    // by the queue's clock, by a margin the caller takes); LeaseLost(): it
    // does not (its heartbeat found it lapsed, or none was renewed in time).
    // Until the first LeaseHeld(), the lease holds for ever.
    void LeaseHeld(std::int64_t untilMs);
    void LeaseLost(const std::string& why);
    // Whether an exchange may start now: the lease holds.
    bool MayStart(std::int64_t nowMs) const;

    HealthStatus Status() const;
    // The clock stepped by `stepMs`: the back-offs under way keep their length.
    void ShiftTimes(std::int64_t stepMs);

  private:
    std::int64_t Delay(std::int64_t first, std::int64_t max, int tries) const;
    void Pause(const std::string& reason, std::int64_t nowMs, std::string line);
    void EndQueueFailure();
    void Report(std::string line);

    HealthSettings settings_;
    std::function<void(const HealthStatus&, const std::string&)> changed_;
    mutable std::mutex mutex_;
    HealthStatus status_;
    int probeTries_ = 0;
    std::int64_t nextProbeMs_ = 0;
    bool probeOut_ = false;
    int queueTries_ = 0;
    std::int64_t nextQueueTryMs_ = 0;
    std::int64_t lastQueueFailureMs_ = 0;
    bool writtenSinceFailure_ = false;
    bool queueTryOut_ = false;
    bool notSentSince_ = false;
    std::int64_t leaseUntilMs_ = std::numeric_limits<std::int64_t>::max();  // a send did not go out since the last accepted one
};

}  // namespace kalvex::relay
