// The delivery-report workers: claiming accepted rows, asking for their
// reports with back-off, and the fallback route.
#include "reports.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "communicator.h"
#include "gateway_refusal.h"
#include "outcome.h"
#include "unicode_text.h"

namespace kalvex::relay {
namespace {

// A due time that is never reached: the row is no longer asked.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max() / 2;

}  // namespace

Reports::Reports(Queue& queue, ReportSettings settings, ReportObservers observers, Now now)
    : queue_(queue),
      settings_(std::move(settings)),
      observers_(std::move(observers)),
      now_(std::move(now)),
      mask_(settings_.account.password) {}

Reports::~Reports() {
    Stop();
}

void Reports::Start() {
    const unsigned count = settings_.workers == 0 ? 1 : settings_.workers;
    for (unsigned i = 0; i < count; ++i) {
        threads_.emplace_back([this] { Work(); });
    }
}

void Reports::RequestStop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
    wake_.notify_all();
}

void Reports::Stop() {
    RequestStop();
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
}

void Reports::Work() {
    std::mt19937_64 random(std::random_device{}());
    for (;;) {
        try {
            RunOnce(random);
        } catch (const QueueError& failure) {
            // Told once by the health; the next round tries again.
            if (observers_.queueFailed) {
                observers_.queueFailed(failure.what());
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::milliseconds(settings_.pollMs),
                           [this] { return stopping_; })) {
            return;
        }
    }
}

void Reports::RunOnce(std::mt19937_64& random) {
    auto stopping = [this] {
        std::lock_guard<std::mutex> lock(mutex_);
        return stopping_;
    };
    while (!stopping()) {
        const std::vector<Delivery> due =
            queue_.ClaimReports(now_(), settings_.leaseMs, settings_.batch);
        if (due.empty()) {
            return;
        }
        // The batch's outcomes share one commit: a crash before it loses
        // only queries, which are asked again.
        std::vector<ReportRecord> records;
        for (const Delivery& row : due) {
            // Rows claimed but not asked wait for their lease: a report
            // query sends nothing, so asking late is safe.
            if (stopping()) {
                break;
            }
            records.push_back(ReportRecord{row.id, Ask(row, random)});
        }
        Record(due, records);
    }
}

std::int64_t Reports::NextQuery(const Delivery& row, std::int64_t nowMs,
                                std::mt19937_64& random) const {
    std::int64_t next = nowMs + settings_.backoff.Delay(row.tries, random);
    if (!row.fallback.empty() && row.fallbackId == 0) {
        next = std::min(next, row.acceptedMs + row.fallbackAfterMs);
    }
    return std::max(next, nowMs + 1);
}

Outcome Reports::Ask(const Delivery& row, std::mt19937_64& random) {
    Communicator communicator(settings_.target);
    SmsInfo info;
    const std::int32_t code = communicator.GetDeliveryReport(
        settings_.account.login, settings_.account.password, row.gatewayId, &info);
    const std::int64_t now = now_();
    const messaging::ReportOutcome result = messaging::ClassifyReport(code, info).outcome;
    const std::string gatewayText = mask_.Apply(messaging::Windows1250AsUtf8(info.error));

    Outcome outcome;
    outcome.attempt = Attempt{now, "report", code, ""};
    if (result == messaging::ReportOutcome::kDelivered) {
        outcome.state = State::kDelivered;
        outcome.report = "delivered " + messaging::Windows1250AsUtf8(info.timestamp);
    } else if (result == messaging::ReportOutcome::kRefused &&
               messaging::ReadRefusal(info.error) == messaging::GatewayRefusal::kNotDelivered) {
        // Told apart from the gateway's other refusals (an unknown id, a
        // wrong login) only by its text.
        outcome.state = State::kNotDelivered;
        outcome.report = gatewayText;
        outcome.attempt.error = gatewayText;
    } else {
        // Not final yet, a failed query, or a refusal that is no report
        // (an id the gateway does not know now): asked again.
        outcome.state = State::kAccepted;
        if (result == messaging::ReportOutcome::kNotFinal) {
            outcome.attempt.error = "not final yet";
        } else if (result == messaging::ReportOutcome::kRefused) {
            outcome.attempt.error = gatewayText;
        } else {
            outcome.attempt.error = mask_.Apply(FailureText(communicator));
        }
        if (now - row.acceptedMs >= settings_.giveUpAfterMs) {
            outcome.dueMs = kNever;
            outcome.attempt.error += "; no final report within its time, no longer asked";
        } else {
            outcome.dueMs = NextQuery(row, now, random);
        }
    }
    return outcome;
}

void Reports::Record(const std::vector<Delivery>& rows, const std::vector<ReportRecord>& records) {
    if (records.empty()) {
        return;
    }
    // A report that is not delivered and its fallback are one commit.
    const std::vector<FallbackQueued> fallbacks = queue_.RecordReports(records);
    if (observers_.queueWritten) {
        observers_.queueWritten();
    }
    if (!observers_.changed) {
        return;
    }
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Outcome& outcome = records[i].outcome;
        if (outcome.state != State::kAccepted) {
            observers_.changed(Change{rows[i].id, rows[i].recipient, State::kAccepted,
                                      outcome.state, outcome.report});
        }
    }
    for (const FallbackQueued& fallback : fallbacks) {
        observers_.changed(FallbackChange(fallback));
    }
}

}  // namespace kalvex::relay
