// Delivery reports: every accepted row is asked for its report, with
// back-off, until the report is final or the row is 48 h old. A row with a
// fallback recipient that is not delivered within its fallback time (or is
// reported not delivered) queues the text once for the fallback recipient.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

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
    std::int64_t fallbackExpiresInMs = 3600 * 1000LL;
};

struct ReportObservers {
    ChangeSink changed;
    // Something was queued for a fallback recipient.
    std::function<void()> queued;
};

class Reports {
  public:
    Reports(Queue& queue, ReportSettings settings, ReportObservers observers, Now now);
    ~Reports();  // Stop()
    Reports(const Reports&) = delete;
    Reports& operator=(const Reports&) = delete;

    void Start();
    void Stop();

    // One round: every row due now is asked once. For tests and the thread.
    void RunOnce(std::mt19937_64& random);

  private:
    void Work();
    void Ask(const Delivery& row, std::mt19937_64& random);
    // Queues the fallback of `row` when its time has come; true when it did.
    bool MaybeFallback(const Delivery& row, bool notDelivered, std::int64_t nowMs);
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
    std::thread thread_;
};

}  // namespace kalvex::relay
