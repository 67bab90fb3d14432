// The senders: N workers, each claiming the next SMS that flood control
// lets go (the queue decides it inside the claim), sending it through one
// fresh library exchange, classifying the outcome by the outcome table and
// recording it under its own claimant id in the commit of its next claim.
// What the sending health says comes first: while the account is refused
// (no credit, a wrong login, the credit below its floor) or the queue
// cannot be written, nothing is claimed but one probe or try at its
// back-off. When the gateway has come back, what waited on its back-off
// goes at once.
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
#include "gateway_refusal.h"
#include "gateway_target.h"
#include "outcome_table.h"
#include "password_mask.h"
#include "queue/queue.h"
#include "sending_health.h"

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
    std::int64_t idlePollMs = 1000;      // longest wait between looks at the queue
    std::int64_t firstReportMs = 10000;  // from acceptance to the first report query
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
};

class Senders {
  public:
    // `health` must outlive the senders.
    Senders(Queue& queue, SenderSettings settings, SendingHealth& health, SenderObservers observers,
            Now now);
    ~Senders();  // Stop()
    Senders(const Senders&) = delete;
    Senders& operator=(const Senders&) = delete;

    void Start();
    // Something new was queued (the queue's own commits say so themselves).
    void Wake();
    // No new claims and no new exchange; returns at once (Stop() then waits).
    void RequestStop();
    // No new claims; the exchanges under way end and are recorded.
    void Stop();

    std::optional<double> Credit() const;

  private:
    void Work(unsigned index);
    // Claims and sends one SMS; false when nothing was due or allowed
    // (then `retryAtMs` says when the health lets a claim through, 0 any
    // time). `carried`: the claim made with the last record, sent first; it
    // gets the one made with this one's.
    bool SendDue(const std::string& claimant, std::mt19937_64& random, Claim& carried,
                 std::int64_t& retryAtMs);
    // Tells the health what a send came to; true when the gateway came back.
    bool TellHealth(SendOutcome verdict, double credit, messaging::GatewayRefusal refusal,
                    std::int64_t nowMs);
    // Says what a claim held and merged.
    void Claimed(const Claim& claim);
    // Sends `claim` as one SMS and records the outcome, claiming the next in
    // the same commit (returned; empty when none or stopping).
    Claim SendClaim(const std::string& claimant, Claim& claim, std::mt19937_64& random);
    // A claim not sent when the senders stop: queued again.
    void Release(const std::string& claimant, Claim& claim);
    // Records `records`; while the queue cannot be written (a full disk) it
    // tries again with back-off, until it can or the senders stop.
    Claim RecordOrWait(const std::string& claimant, const std::vector<SendRecord>& records,
                       bool claimNext);
    void Changed(const Delivery& row, State to, std::string detail);
    void WaitForWork(std::uint64_t seen, std::int64_t retryAtMs);
    bool Stopping() const;

    Queue& queue_;
    SenderSettings settings_;
    SendingHealth& health_;
    SenderObservers observers_;
    Now now_;
    messaging::PasswordMask mask_;

    mutable std::mutex mutex_;
    std::condition_variable stopped_;
    bool stopping_ = false;
    std::optional<double> credit_;
    std::vector<std::thread> workers_;
};

}  // namespace kalvex::relay
