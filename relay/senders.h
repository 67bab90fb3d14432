// The senders: N workers, each claiming the next SMS that flood control
// lets go (the queue decides it inside the claim), sending it through one
// fresh library exchange, classifying the outcome by the outcome table and
// recording it under its own claimant id in the commit of its next claim.
// The gateway's credit after each send is kept; below the credit floor
// nothing is claimed (one probe goes out per probe interval, since only a
// send tells the credit).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "backoff.h"
#include "changes.h"
#include "gateway_target.h"
#include "outcome_table.h"
#include "password_mask.h"
#include "queue/queue.h"

namespace kalvex::relay {

using Now = std::function<std::int64_t()>;  // milliseconds since the epoch

struct Account {
    std::string login;
    std::string password;  // never logged, printed or stored
};

struct SenderSettings {
    unsigned workers = 4;
    GatewayTarget target;
    Account account;
    Backoff backoff;
    double minCredit = 0;                 // 0: no floor
    std::int64_t creditProbeMs = 600000;  // one send per interval while below the floor
    std::int64_t idlePollMs = 1000;       // longest wait between looks at the queue
    std::int64_t firstReportMs = 10000;   // from acceptance to the first report query
    // Each sender claims as "<claimant>/<n>": unique among the relays that
    // share a queue.
    std::string claimant = "sender";
    std::int64_t leaseMs = 300000;  // how long a claim holds (beyond any exchange's limit)
};

struct SenderObservers {
    ChangeSink changed;
    // Every send exchange: its verdict and how long it took.
    std::function<void(SendOutcome, double seconds)> exchanged;
    std::function<void(double credit)> credit;
    // Rows sent merged into the SMS of another one.
    std::function<void(std::size_t rows)> merged;
    // Sending stopped (true) or resumed (false) for the credit floor.
    std::function<void(bool held, double credit)> creditHold;
};

class Senders {
  public:
    Senders(Queue& queue, SenderSettings settings, SenderObservers observers, Now now);
    ~Senders();  // Stop()
    Senders(const Senders&) = delete;
    Senders& operator=(const Senders&) = delete;

    void Start();
    // Something new was queued (the queue's own commits say so themselves).
    void Wake();
    // No new claims; the exchanges under way end and are recorded.
    void Stop();

    std::optional<double> Credit() const;
    bool HeldByCredit() const { return heldByCredit_; }

  private:
    void Work(unsigned index);
    // Claims and sends one SMS; false when nothing was due or allowed.
    // `carried`: the claim made with the last record, sent first; it gets
    // the one made with this one's.
    bool SendDue(const std::string& claimant, std::mt19937_64& random, Claim& carried);
    // Whether the credit floor lets a send out now.
    bool CreditAllows(std::int64_t nowMs);
    // Says what a claim held and merged.
    void Claimed(const Claim& claim);
    // Sends `claim` as one SMS and records the outcome, claiming the next in
    // the same commit (returned; empty when none or stopping).
    Claim SendClaim(const std::string& claimant, Claim& claim, std::mt19937_64& random);
    // A claim not sent when the senders stop: queued again.
    void Release(const std::string& claimant, Claim& claim);
    // Records `records`; while the queue cannot be written (a full disk) it
    // tries again each poll interval, until it can or the senders stop.
    Claim RecordOrWait(const std::string& claimant, const std::vector<SendRecord>& records,
                       bool claimNext);
    void Changed(const Delivery& row, State to, std::string detail);
    void WaitForWork(std::uint64_t seen);
    bool Stopping() const;

    Queue& queue_;
    SenderSettings settings_;
    SenderObservers observers_;
    Now now_;
    messaging::PasswordMask mask_;

    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::optional<double> credit_;
    std::int64_t lastProbeMs_ = 0;
    std::atomic<bool> heldByCredit_{false};
    std::int64_t lastExpireMs_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace kalvex::relay
