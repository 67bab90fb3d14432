// The sender workers: claiming the row due first, one library exchange for it,
// and its outcome recorded by the outcome table.
#include "senders.h"

#include <algorithm>
#include <chrono>

#include "communicator.h"
#include "outcome.h"
#include "password_mask.h"
#include "result_codes.h"
#include "sent_text.h"
#include "unicode_text.h"

namespace kalvex::relay {
namespace {

// The UTF-8 text as the Windows-1250 bytes the library takes; a character
// that code page cannot hold is sent as "?".
std::string TextForTheLibrary(const std::string& utf8) {
    return messaging::Utf8AsWindows1250(SendableText(utf8)).value_or(std::string());
}

}  // namespace

Senders::Senders(Queue& queue, SenderSettings settings, Admission* admission,
                 SenderObservers observers, Now now)
    : queue_(queue),
      settings_(std::move(settings)),
      admission_(admission),
      observers_(std::move(observers)),
      now_(std::move(now)),
      mask_(settings_.account.password) {}

Senders::~Senders() {
    Stop();
}

void Senders::Start() {
    const unsigned count = settings_.workers == 0 ? 1 : settings_.workers;
    for (unsigned i = 0; i < count; ++i) {
        workers_.emplace_back([this, i] { Work(i); });
    }
}

void Senders::Wake() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++wakes_;
    wake_.notify_all();
}

void Senders::Stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    for (std::thread& worker : workers_) {
        worker.join();
    }
    workers_.clear();
}

std::optional<double> Senders::Credit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return credit_;
}

void Senders::Work(unsigned index) {
    std::mt19937_64 random(std::random_device{}() + index);
    // Rows claimed in the commit that recorded the last send, sent next.
    std::vector<Delivery> carried;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (stopping_) {
                break;
            }
        }
        bool busy = false;
        try {
            if (index == 0) {
                const std::int64_t now = now_();
                if (now - lastExpireMs_ >= 1000) {
                    lastExpireMs_ = now;
                    for (const Delivery& row : queue_.Expire(now)) {
                        Changed(row, State::kExpired, "past its expiry, never sent");
                    }
                }
            }
            busy = SendDue(random, carried);
        } catch (const QueueError& failure) {
            // The queue cannot be written now (a full disk): nothing new is
            // claimed until it can; a claimed row stays sending, which the
            // next start marks unknown.
            if (observers_.changed) {
                observers_.changed(Change{0, "", State::kSending, State::kSending,
                                          std::string("queue failure: ") + failure.what()});
            }
        }
        if (!busy) {
            WaitForWork();
        }
    }
    Release(carried);
}

void Senders::Release(std::vector<Delivery>& rows) {
    for (const Delivery& row : rows) {
        Outcome outcome;
        outcome.state = State::kQueued;
        outcome.dueMs = now_();
        outcome.attempt =
            Attempt{outcome.dueMs, "release", 0, "the relay stopped before sending it"};
        try {
            queue_.Record(row.id, outcome);
            Changed(row, State::kQueued, "not sent: the relay is stopping");
        } catch (const QueueError&) {
            // Left sending: the next start marks it unknown.
        }
    }
    rows.clear();
}

void Senders::WaitForWork() {
    std::int64_t waitMs = settings_.idlePollMs;
    try {
        if (std::optional<std::int64_t> due = queue_.NextDue()) {
            waitMs = std::min(waitMs, std::max<std::int64_t>(*due - now_(), 1));
        }
    } catch (const QueueError&) {
    }
    std::unique_lock<std::mutex> lock(mutex_);
    const std::uint64_t seen = wakes_;
    wake_.wait_for(lock, std::chrono::milliseconds(waitMs),
                   [&] { return stopping_ || wakes_ != seen; });
}

bool Senders::CreditAllows(std::int64_t nowMs) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (settings_.minCredit <= 0 || !credit_ || *credit_ >= settings_.minCredit) {
        return true;
    }
    if (nowMs - lastProbeMs_ < settings_.creditProbeMs) {
        return false;
    }
    lastProbeMs_ = nowMs;
    return true;
}

bool Senders::SendDue(std::mt19937_64& random, std::vector<Delivery>& carried) {
    const std::int64_t now = now_();
    std::vector<Delivery> rows;
    if (!carried.empty()) {
        rows.swap(carried);
    } else {
        if (!CreditAllows(now)) {
            return false;
        }
        rows = queue_.ClaimSend(now);
        if (rows.empty()) {
            return false;
        }
    }
    for (const Delivery& row : rows) {
        if (observers_.changed) {
            observers_.changed(Change{row.id, row.recipient, State::kQueued, State::kSending,
                                      rows.size() > 1 ? "merged with held messages" : ""});
        }
    }
    Admission::Verdict verdict;
    verdict.text = rows.front().text;
    if (admission_ != nullptr) {
        verdict = admission_->Admit(rows, now);
    }
    if (!verdict.send) {
        Hold(rows, verdict, now);
        return true;
    }
    if (rows.size() > 1 && observers_.merged) {
        observers_.merged(rows.size() - 1);
    }
    carried = SendGroup(rows, verdict.text, random);
    return true;
}

void Senders::Hold(std::vector<Delivery>& rows, const Admission::Verdict& verdict,
                   std::int64_t nowMs) {
    for (Delivery& row : rows) {
        Outcome outcome;
        outcome.state = State::kQueued;
        outcome.dueMs = verdict.notBeforeMs;
        outcome.held = true;
        outcome.attempt = Attempt{nowMs, "hold", 0, verdict.why};
        RecordOrWait(row.id, outcome);
        Changed(row, State::kQueued, "held: " + verdict.why);
    }
}

std::vector<Delivery> Senders::SendGroup(std::vector<Delivery>& rows, const std::string& text,
                                         std::mt19937_64& random) {
    const Delivery& first = rows.front();
    const std::string windows1250 = TextForTheLibrary(text);
    Outcome outcome;
    SendOutcome verdict = SendOutcome::kRefused;
    if (windows1250.empty()) {
        outcome.attempt = Attempt{now_(), "send", 0, "an empty text is not sent"};
    } else {
        Communicator communicator(settings_.target);
        SmsInfo info;
        const auto start = std::chrono::steady_clock::now();
        const std::int32_t code =
            communicator.Send(settings_.account.login, settings_.account.password, first.recipient,
                              windows1250, &info);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        verdict = messaging::ClassifySend(code, communicator.Transfer().requestSent, info).outcome;
        if (observers_.exchanged) {
            observers_.exchanged(verdict, seconds);
        }
        outcome.attempt.atMs = now_();
        outcome.attempt.kind = "send";
        outcome.attempt.code = code;
        if (verdict == SendOutcome::kAccepted) {
            outcome.gatewayId = info.id;
            std::lock_guard<std::mutex> lock(mutex_);
            credit_ = info.credit;
        } else if (code == kalvex::kRefused) {
            outcome.attempt.error = mask_.Apply(messaging::Windows1250AsUtf8(info.error));
        } else {
            outcome.attempt.error = mask_.Apply(FailureText(communicator));
        }
        if (verdict == SendOutcome::kAccepted) {
            if (observers_.credit) {
                observers_.credit(info.credit);
            }
            const bool below = settings_.minCredit > 0 && info.credit < settings_.minCredit;
            if (below != heldByCredit_.exchange(below) && observers_.creditHold) {
                observers_.creditHold(below, info.credit);
            }
        }
    }
    outcome.state = StateAfter(verdict);
    // Accepted: when the first report query is due. Not sent: the next try,
    // after the back-off of the tries so far.
    outcome.dueMs = outcome.attempt.atMs + (verdict == SendOutcome::kAccepted
                                                ? settings_.firstReportMs
                                                : settings_.backoff.Delay(first.tries, random));
    std::string detail = OutcomeWord(verdict);
    if (!outcome.gatewayId.empty()) {
        detail += " id=" + outcome.gatewayId;
    }
    if (!outcome.attempt.error.empty()) {
        detail += ": " + outcome.attempt.error;
    }
    if (verdict == SendOutcome::kNotSent) {
        detail +=
            "; next try in " + std::to_string((outcome.dueMs - outcome.attempt.atMs) / 1000) + " s";
    }
    std::vector<std::pair<std::int64_t, Outcome>> outcomes;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        Outcome own = outcome;
        if (i > 0) {
            own.attempt.error += (own.attempt.error.empty() ? "" : "; ") +
                                 std::string("merged into #") + std::to_string(first.id);
        }
        outcomes.emplace_back(rows[i].id, std::move(own));
    }
    // The record and the next claim share one commit.
    std::vector<Delivery> next = RecordOrWait(outcomes, true);
    for (const Delivery& row : rows) {
        Changed(row, outcome.state, detail);
    }
    return next;
}

void Senders::RecordOrWait(std::int64_t id, const Outcome& outcome) {
    RecordOrWait({{id, outcome}}, false);
}

std::vector<Delivery> Senders::RecordOrWait(
    const std::vector<std::pair<std::int64_t, Outcome>>& outcomes, bool claimNext) {
    for (bool first = true;; first = false) {
        const std::int64_t now = now_();
        bool stopping = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping = stopping_;
        }
        const bool claim = claimNext && !stopping && CreditAllows(now);
        try {
            return queue_.RecordAndClaim(outcomes,
                                         claim ? std::optional<std::int64_t>(now) : std::nullopt);
        } catch (const QueueError& failure) {
            if (first && observers_.changed) {
                observers_.changed(Change{0, "", State::kSending, State::kSending,
                                          "cannot record the outcome of #" +
                                              std::to_string(outcomes.front().first) + " yet (" +
                                              failure.what() + "); trying again"});
            }
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::milliseconds(settings_.idlePollMs),
                           [this] { return stopping_; })) {
            return {};  // left sending: the next start marks it unknown
        }
    }
}

void Senders::Changed(const Delivery& row, State to, std::string detail) {
    if (observers_.changed) {
        observers_.changed(Change{row.id, row.recipient, row.state, to, std::move(detail)});
    }
}

}  // namespace kalvex::relay
