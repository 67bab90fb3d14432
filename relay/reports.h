// Delivery reports: every accepted row is asked for its report, with
// back-off, until the report is final or the row is 48 h old, by several
// workers (each claims a few rows at a time under a lease). A report of
// not delivered is recorded with its fallback in one commit (the queue
// adds it); one missing after the fallback time is the maintenance's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "backoff.h"
#include "changes.h"
#include "gateway_target.h"
#include "password_mask.h"
#include "queue/queue.h"
#include "senders.h"

namespace kalvex::relay {

struct ReportSettings {
    GatewayTarget target;
    Account account;
    Backoff backoff{5000, 600000};
    std::int64_t giveUpAfterMs = 48 * 3600 * 1000LL;  // from acceptance
    std::int64_t leaseMs = 300000;                    // a claimed row's next query meanwhile
    std::int64_t pollMs = 1000;                       // how often the queue is looked at
    unsigned workers = 8;                             // queries under way at once
    std::size_t batch = 8;                            // rows a worker claims at a time
};

struct ReportObservers {
    ChangeSink changed;
    // A write to the queue failed, or one went through.
    std::function<void(const std::string& why)> queueFailed;
    std::function<void()> queueWritten;
};

class Reports {
  public:
    Reports(Queue& queue, ReportSettings settings, ReportObservers observers, Now now);
    ~Reports();  // Stop()
    Reports(const Reports&) = delete;
    Reports& operator=(const Reports&) = delete;

    void Start();
    // No new query starts; returns at once (Stop() then waits).
    void RequestStop();
    // No new query starts; the queries under way end and are recorded.
    void Stop();

    // One round: every row due now is asked once. For tests and the thread.
    void RunOnce(std::mt19937_64& random);

  private:
    void Work();
    // Asks the gateway for `row`'s report: what to record.
    Outcome Ask(const Delivery& row, std::mt19937_64& random);
    // Records the outcomes of `rows` (in their order) in one commit.
    void Record(const std::vector<Delivery>& rows, const std::vector<ReportRecord>& records);
    // When `row`, still pending after `tries` queries, is asked next.
    std::int64_t NextQuery(const Delivery& row, std::int64_t nowMs, std::mt19937_64& random) const;

    Queue& queue_;
    ReportSettings settings_;
    ReportObservers observers_;
    Now now_;
    messaging::PasswordMask mask_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::vector<std::thread> threads_;
};

}  // namespace kalvex::relay
