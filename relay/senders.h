// The senders: N workers, each claiming the row that is due first, sending
// it through one fresh library exchange, classifying the outcome by the
// outcome table and recording it before it claims the next. What the
// sending health says comes first: while the account is refused (no
// credit, a wrong login, the credit below its floor) or the queue cannot
// be written, nothing is claimed but one probe or try at its back-off.
// When the gateway has come back, what waited on its back-off goes at once.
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
#include "queue.h"
#include "sending_health.h"

namespace kalvex::relay {

using Now = std::function<std::int64_t()>;  // milliseconds since the epoch

struct Account {
    std::string login;
    std::string password;  // never logged, printed or stored
};

// Flood control's say on a claimed group (one recipient; several rows when
// held ones are merged): whether it goes out now, and with which text.
class Admission {
  public:
    virtual ~Admission() = default;
    struct Verdict {
        bool send = true;
        std::int64_t notBeforeMs = 0;  // without send: when the rows are tried again
        std::string text;              // with send: UTF-8 text of the one SMS
        std::string why;               // without send: for the log
    };
    virtual Verdict Admit(const std::vector<Delivery>& rows, std::int64_t nowMs) = 0;
};

struct SenderSettings {
    unsigned workers = 4;
    GatewayTarget target;
    Account account;
    Backoff backoff;
    std::int64_t idlePollMs = 1000;      // longest wait between looks at the queue
    std::int64_t firstReportMs = 10000;  // from acceptance to the first report query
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
    // `admission` may be null (no flood control); it and `health` must
    // outlive the senders.
    Senders(Queue& queue, SenderSettings settings, Admission* admission, SendingHealth& health,
            SenderObservers observers, Now now);
    ~Senders();  // Stop()
    Senders(const Senders&) = delete;
    Senders& operator=(const Senders&) = delete;

    void Start();
    // Something new was queued.
    void Wake();
    // No new claims and no new exchange; returns at once (Stop() then waits).
    void RequestStop();
    // No new claims; the exchanges under way end and are recorded.
    void Stop();

    std::optional<double> Credit() const;

  private:
    void Work(unsigned index);
    // Claims and sends one group; false when nothing was due or allowed
    // (then `retryAtMs` says when the health lets a claim through, 0 any
    // time). `carried`: rows claimed with the last record, sent first; it
    // gets those claimed with this one's.
    bool SendDue(std::mt19937_64& random, std::vector<Delivery>& carried, std::int64_t& retryAtMs);
    // Tells the health what a send came to; true when the gateway came back.
    bool TellHealth(SendOutcome verdict, double credit, messaging::GatewayRefusal refusal,
                    std::int64_t nowMs);
    // Sends `rows` as one SMS and records the outcome, claiming the next
    // rows in the same commit (returned; empty when none or stopping).
    std::vector<Delivery> SendGroup(std::vector<Delivery>& rows, const std::string& text,
                                    std::mt19937_64& random);
    // Rows claimed but not sent when the senders stop: queued again.
    void Release(std::vector<Delivery>& rows);
    void Hold(std::vector<Delivery>& rows, const Admission::Verdict& verdict, std::int64_t nowMs);
    // Records `outcome`; while the queue cannot be written (a full disk) it
    // tries again with back-off, until it can or the senders stop.
    void RecordOrWait(std::int64_t id, const Outcome& outcome);
    std::vector<Delivery> RecordOrWait(
        const std::vector<std::pair<std::int64_t, Outcome>>& outcomes, bool claimNext);
    void Changed(const Delivery& row, State to, std::string detail);
    void WaitForWork(std::int64_t retryAtMs);
    bool Stopping() const;

    Queue& queue_;
    SenderSettings settings_;
    Admission* admission_;
    SendingHealth& health_;
    SenderObservers observers_;
    Now now_;
    messaging::PasswordMask mask_;

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::uint64_t wakes_ = 0;
    bool stopping_ = false;
    std::optional<double> credit_;
    std::int64_t lastExpireMs_ = 0;
    std::vector<std::thread> workers_;
};

}  // namespace kalvex::relay
