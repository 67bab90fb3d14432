// The senders: N workers, each claiming the next SMS that flood control
// lets go (the queue decides it inside the claim), sending it through one
// fresh library exchange, classifying the outcome by the outcome table and
// recording it under its own claimant id in the commit of its next claim.
// Each sender reserves its next claim one exchange ahead, so that the next
// exchange starts as soon as the last one ends: it connects while the
// commit that records the last outcome and starts it goes to disk, and its
// request waits until that commit is durable. A reserved claim that never
// started is queued again after a crash, since nothing of it went out.
// What the sending health says comes first: while the account is refused
// (no credit, a wrong login, the credit below its floor) or the queue
// cannot be written, nothing is claimed but one probe or try at its
// back-off (a reserved claim is given back). When the gateway has come
// back, what waited on its back-off goes at once.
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
#include "claim_ahead.h"
#include "exchange_hooks.h"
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
    // Each sender resumes the TLS 1.3 sessions of its own earlier exchanges
    // (a TlsSessionCache of its own); false: a full handshake each.
    bool tlsResumption = false;
    Account account;
    Backoff backoff;
    std::int64_t idlePollMs = 1000;      // longest wait between looks at the queue
    std::int64_t firstReportMs = 10000;  // from acceptance to the first report query
    // Each sender claims as "<claimant>/<n>": unique among the relays that
    // share a queue.
    std::string claimant = "sender";
    std::int64_t leaseMs = 300000;  // how long a claim holds (beyond any exchange's limit)
    // How long a request, its connection made, waits for its claim's commit;
    // past it the request is not sent (and tried again).
    std::int64_t commitWaitMs = 5000;
};

struct SenderObservers {
    ChangeSink changed;
    // Every send exchange: its verdict and how long it took.
    std::function<void(SendOutcome, double seconds)> exchanged;
    std::function<void(double credit)> credit;
    // Rows sent merged into the SMS of another one.
    std::function<void(std::size_t rows)> merged;
    // Each refusal of a send by the gateway, by its reason.
    std::function<void(messaging::GatewayRefusal refusal)> refused;
    // Sender `index` turned its loop: it is not stuck (the watchdog's).
    std::function<void(unsigned index)> turned;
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
    // The outcome of a sender's last exchange, recorded in the commit of its
    // next claim, and what the log says once it is.
    struct Sent {
        std::vector<SendRecord> records;
        std::vector<Delivery> rows;
        State state = State::kQueued;
        std::string detail;
    };
    // What a sender holds between its writes: the outcome of its last
    // exchange, and the claim it reserved for its next one.
    struct Pending {
        Sent sent;
        Claim reserved;
    };
    enum class Step {
        kBusy,    // something was sent or recorded: go on at once
        kIdle,    // nothing due or allowed: wait for work
        kFailed,  // the queue could not be written: nothing of it holds
    };

    void Work(unsigned index);
    // One exchange and one commit side by side: the reserved claim (or,
    // without one, a claim decided now) is sent while the commit that
    // records the last outcome, starts this exchange and reserves the next
    // claim goes to disk; the request waits for it. With kFailed nothing of
    // that commit holds, and `failure` says why; with kIdle, `retryAtMs`
    // says when the health lets a claim through (0 any time).
    Step SendNext(const std::string& claimant, ClaimAhead& ahead, SessionCache* sessions,
                  std::mt19937_64& random, Pending& pending, bool stopping, std::string& failure,
                  std::int64_t& retryAtMs);
    // Tells the health what a send came to; true when the gateway came back.
    bool TellHealth(SendOutcome verdict, double credit, messaging::GatewayRefusal refusal,
                    std::int64_t nowMs);
    // A line for each row no longer claimed by `claimant`.
    void Log(const std::string& claimant, const std::vector<std::int64_t>& ids,
             const std::string& consequence);
    // One exchange for `claim`, whose request waits until `ahead`'s commit
    // is durable; it resumes a session of `sessions` (null: none).
    Sent Exchange(const Claim& claim, ClaimAhead& ahead, SessionCache* sessions,
                  std::mt19937_64& random);
    // A claim given back unsent (the senders stop, the health holds
    // sending): queued again.
    Sent Released(const Claim& claim, const std::string& why);
    // Rows sending under `claimant` that it does not hold (`pending`): claimed
    // in a commit that seemed to fail but held (the connection broke as it
    // committed). Their request never went, since it waits for its claim's
    // commit: they wait queued again. False when the queue could not be read.
    bool ReleaseUnheld(const std::string& claimant, const Pending& pending);
    // Says what a claim held and merged.
    void Claimed(const Claim& claim);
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
