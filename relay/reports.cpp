// The delivery-report workers: claiming accepted rows, asking for their
// reports with back-off, and the fallback route.
#include "reports.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "communicator.h"
#include "outcome.h"
#include "unicode_text.h"

namespace kalvex::relay {
namespace {

// A due time that is never reached: the row is no longer asked.
constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::max() / 2;

// The gateway's refusal of a report query for a message it could not
// deliver ("Zpráva nebyla doručena."), told apart from its other refusals
// (an unknown id, a wrong login) only by its text.
bool SaysNotDelivered(const std::string& windows1250Error) {
    constexpr std::string_view kText =
        "Zpr\xE1va nebyla doru\xE8"
        "ena.";
    return windows1250Error.size() >= kText.size() &&
           windows1250Error.compare(windows1250Error.size() - kText.size(), kText.size(), kText) ==
               0;
}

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
    thread_ = std::thread([this] { Work(); });
}

void Reports::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Reports::Work() {
    std::mt19937_64 random(std::random_device{}());
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(mutex_);
            if (wake_.wait_for(lock, std::chrono::milliseconds(settings_.pollMs),
                               [this] { return stopping_; })) {
                return;
            }
        }
        try {
            RunOnce(random);
        } catch (const QueueError& failure) {
            if (observers_.changed) {
                observers_.changed(Change{0, "", State::kAccepted, State::kAccepted,
                                          std::string("queue failure: ") + failure.what()});
            }
        }
    }
}

void Reports::RunOnce(std::mt19937_64& random) {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                return;
            }
        }
        const std::vector<Delivery> due = queue_.ClaimReports(now_(), settings_.leaseMs, 16);
        if (due.empty()) {
            return;
        }
        for (const Delivery& row : due) {
            Ask(row, random);
        }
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

void Reports::Ask(const Delivery& row, std::mt19937_64& random) {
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
    } else if (result == messaging::ReportOutcome::kRefused && SaysNotDelivered(info.error)) {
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
    queue_.RecordReport(row.id, outcome);
    if (outcome.state != State::kAccepted && observers_.changed) {
        observers_.changed(
            Change{row.id, row.recipient, State::kAccepted, outcome.state, outcome.report});
    }
    if (outcome.state != State::kDelivered) {
        MaybeFallback(row, outcome.state == State::kNotDelivered, now);
    }
}

bool Reports::MaybeFallback(const Delivery& row, bool notDelivered, std::int64_t nowMs) {
    if (row.fallback.empty() || row.fallbackId != 0 || row.fallbackOf != 0) {
        return false;
    }
    if (!notDelivered && nowMs < row.acceptedMs + row.fallbackAfterMs) {
        return false;
    }
    NewMessage message;
    message.recipients = {row.fallback};
    message.text = row.text;
    message.route = row.route;
    message.expiresInMs = settings_.fallbackExpiresInMs;
    message.fallbackOf = row.id;
    const std::vector<Queued> queued = queue_.Add({message}, nowMs);
    if (observers_.changed && !queued.empty() && !queued.front().ids.empty()) {
        observers_.changed(Change{
            queued.front().ids.front(), row.fallback, State::kQueued, State::kQueued,
            "fallback of #" + std::to_string(row.id) + " (" + row.recipient + " not delivered)"});
    }
    if (observers_.queued) {
        observers_.queued();
    }
    return true;
}

}  // namespace kalvex::relay
