// The sender workers: claiming the next SMS that flood control lets go, one
// library exchange for it, and its outcome recorded by the outcome table
// under the sender's claimant id.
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

Senders::Senders(Queue& queue, SenderSettings settings, SendingHealth& health,
                 SenderObservers observers, Now now)
    : queue_(queue),
      settings_(std::move(settings)),
      health_(health),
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
    queue_.Wake();
}

void Senders::RequestStop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
        stopped_.notify_all();
    }
    queue_.Wake();
}

void Senders::Stop() {
    RequestStop();
    for (std::thread& worker : workers_) {
        worker.join();
    }
    workers_.clear();
}

bool Senders::Stopping() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return stopping_;
}

std::optional<double> Senders::Credit() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return credit_;
}

void Senders::Work(unsigned index) {
    std::mt19937_64 random(std::random_device{}() + index);
    const std::string claimant = settings_.claimant + "/" + std::to_string(index);
    // The claim made in the commit that recorded the last send, sent next.
    Claim carried;
    while (!Stopping()) {
        // Read before the claim: a commit after it wakes the wait below.
        const std::uint64_t seen = queue_.WorkSeen();
        bool busy = false;
        std::int64_t retryAtMs = 0;
        try {
            busy = SendDue(claimant, random, carried, retryAtMs);
        } catch (const QueueError& failure) {
            // The queue cannot be written now (a full disk): nothing new is
            // claimed until a try at its back-off goes through.
            health_.QueueFailed(failure.what(), now_());
        }
        if (!busy) {
            WaitForWork(seen, retryAtMs);
        }
    }
    Release(claimant, carried);
}

void Senders::Release(const std::string& claimant, Claim& claim) {
    if (claim.Empty()) {
        return;
    }
    std::vector<SendRecord> records;
    const std::int64_t now = now_();
    for (const Delivery& row : claim.rows) {
        Outcome outcome;
        outcome.state = State::kQueued;
        outcome.dueMs = now;
        outcome.attempt = Attempt{now, "release", 0, "the relay stopped before sending it"};
        records.push_back(SendRecord{row.id, outcome});
    }
    try {
        queue_.RecordSends(claimant, records, std::nullopt);
        for (const Delivery& row : claim.rows) {
            Changed(row, State::kQueued, "not sent: the relay is stopping");
        }
    } catch (const QueueError&) {
        // Left sending: the next start marks it unknown.
    }
    claim = Claim{};
}

void Senders::WaitForWork(std::uint64_t seen, std::int64_t retryAtMs) {
    std::int64_t waitMs = settings_.idlePollMs;
    if (retryAtMs != 0) {
        // Sending waits for the health: what is due does not shorten it.
        waitMs = std::min(waitMs, std::max<std::int64_t>(retryAtMs - now_(), 1));
    } else {
        try {
            if (std::optional<std::int64_t> due = queue_.NextDue()) {
                waitMs = std::min(waitMs, std::max<std::int64_t>(*due - now_(), 1));
            }
        } catch (const QueueError&) {
        }
    }
    if (!Stopping()) {
        queue_.WaitForWork(seen, waitMs);
    }
}

void Senders::Claimed(const Claim& claim) {
    for (const Hold& hold : claim.holds) {
        if (observers_.changed) {
            observers_.changed(Change{hold.id, hold.recipient, State::kQueued, State::kHeld,
                                      hold.why + ", next look in " +
                                          std::to_string((hold.untilMs - now_() + 999) / 1000) +
                                          " s"});
        }
    }
    if (claim.Empty()) {
        return;
    }
    const Delivery& first = claim.rows.front();
    for (std::size_t i = 0; i < claim.rows.size(); ++i) {
        const Delivery& row = claim.rows[i];
        if (!observers_.changed) {
            break;
        }
        observers_.changed(
            Change{row.id, row.recipient,
                   i < claim.before.size() ? claim.before[i] : State::kQueued, State::kSending,
                   claim.rows.size() > 1
                       ? (row.id == first.id ? "with " + std::to_string(claim.rows.size() - 1) +
                                                   " held messages merged into it"
                                             : "merged into #" + std::to_string(first.id))
                       : ""});
    }
    if (claim.rows.size() > 1 && observers_.merged) {
        observers_.merged(claim.rows.size() - 1);
    }
    if (claim.cut && observers_.changed) {
        observers_.changed(Change{0, "", State::kSending, State::kSending,
                                  "the merged text for " + first.recipient + " of " +
                                      std::to_string(claim.rows.size()) +
                                      " messages was cut to fit"});
    }
}

bool Senders::SendDue(const std::string& claimant, std::mt19937_64& random, Claim& carried,
                      std::int64_t& retryAtMs) {
    Claim claim;
    if (!carried.Empty()) {
        std::swap(claim, carried);
    } else {
        const std::int64_t now = now_();
        const SendingHealth::Permit permit = health_.MayClaim(now);
        if (!permit.claim) {
            retryAtMs = permit.retryAtMs;
            return false;
        }
        claim = queue_.ClaimSend(ClaimRequest{now, claimant, settings_.leaseMs});
        Claimed(claim);
        if (claim.Empty()) {
            health_.ProbeUnused();
            return claim.more;
        }
        health_.QueueWritten(now_());
    }
    if (Stopping()) {
        // Claimed as the stop came: no new exchange starts.
        Release(claimant, claim);
        return false;
    }
    carried = SendClaim(claimant, claim, random);
    return true;
}

Claim Senders::SendClaim(const std::string& claimant, Claim& claim, std::mt19937_64& random) {
    const Delivery& first = claim.rows.front();
    const std::string windows1250 = TextForTheLibrary(claim.text);
    Outcome outcome;
    SendOutcome verdict = SendOutcome::kRefused;
    messaging::GatewayRefusal refusal = messaging::GatewayRefusal::kOther;
    double credit = 0;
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
            credit = info.credit;
            std::lock_guard<std::mutex> lock(mutex_);
            credit_ = info.credit;
        } else if (code == kalvex::kRefused) {
            refusal = messaging::ReadRefusal(info.error);
            outcome.attempt.error = mask_.Apply(messaging::Windows1250AsUtf8(info.error));
        } else {
            outcome.attempt.error = mask_.Apply(FailureText(communicator));
        }
        if (verdict == SendOutcome::kAccepted && observers_.credit) {
            observers_.credit(info.credit);
        }
    }
    // A refusal about the account sent nothing: the rows wait, in their
    // order, for the account to be fixed.
    const bool accountRefused =
        verdict == SendOutcome::kRefused && messaging::AboutTheAccount(refusal);
    const bool back = TellHealth(verdict, credit, refusal, outcome.attempt.atMs);
    outcome.state = accountRefused ? State::kQueued : StateAfter(verdict);
    // Accepted: when the first report query is due. Not sent: the next try,
    // after the back-off of the tries so far.
    outcome.dueMs = outcome.attempt.atMs + (verdict == SendOutcome::kAccepted
                                                ? settings_.firstReportMs
                                                : settings_.backoff.Delay(first.tries, random));
    if (accountRefused) {
        outcome.dueMs = first.createdMs;
    }
    std::string detail =
        accountRefused ? "not sent, the account was refused" : OutcomeWord(verdict);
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
    std::vector<SendRecord> records;
    for (const Delivery& row : claim.rows) {
        Outcome own = outcome;
        if (row.id != first.id) {
            own.attempt.error += (own.attempt.error.empty() ? "" : "; ") +
                                 std::string("merged into #") + std::to_string(first.id);
        }
        records.push_back(SendRecord{row.id, std::move(own)});
    }
    // The record and the next claim share one commit.
    Claim next = RecordOrWait(claimant, records, true);
    for (const Delivery& row : claim.rows) {
        Changed(row, outcome.state, detail);
    }
    if (back) {
        // The gateway is back: what waited on its back-off goes now, in
        // queue order, to every sender.
        try {
            if (const std::size_t waiting = queue_.SendWaitingNow(outcome.attempt.atMs)) {
                if (observers_.changed) {
                    observers_.changed(Change{0, "", State::kQueued, State::kQueued,
                                              "the gateway is back: " + std::to_string(waiting) +
                                                  " waiting message(s) go now"});
                }
            }
        } catch (const QueueError&) {
            // They go on their own back-off.
        }
    }
    return next;
}

bool Senders::TellHealth(SendOutcome verdict, double credit, messaging::GatewayRefusal refusal,
                         std::int64_t nowMs) {
    switch (verdict) {
        case SendOutcome::kAccepted:
            return health_.Accepted(credit, nowMs);
        case SendOutcome::kNotSent:
            health_.NotSent(nowMs);
            return false;
        case SendOutcome::kRefused:
            if (messaging::AboutTheAccount(refusal)) {
                health_.AccountRefused(refusal, nowMs);
                return false;
            }
            break;
        case SendOutcome::kUnknown:
            break;
    }
    health_.OtherOutcome(nowMs);
    return false;
}

Claim Senders::RecordOrWait(const std::string& claimant, const std::vector<SendRecord>& records,
                            bool claimNext) {
    std::int64_t waitMs = 250;
    for (;;) {
        const std::int64_t now = now_();
        const bool claim = claimNext && !Stopping() && health_.Running();
        try {
            Recorded recorded = queue_.RecordSends(
                claimant, records,
                claim ? std::optional<ClaimRequest>(ClaimRequest{now, claimant, settings_.leaseMs})
                      : std::nullopt);
            health_.QueueWritten(now_());
            for (const std::int64_t id : recorded.lost) {
                if (observers_.changed) {
                    observers_.changed(Change{0, "", State::kSending, State::kSending,
                                              "#" + std::to_string(id) +
                                                  " is no longer claimed by " + claimant +
                                                  ": its outcome is not recorded"});
                }
            }
            for (const FallbackQueued& fallback : recorded.fallbacks) {
                if (observers_.changed) {
                    observers_.changed(FallbackChange(fallback));
                }
            }
            Claimed(recorded.next);
            return std::move(recorded.next);
        } catch (const QueueError& failure) {
            // Told once by the health; tried again with back-off.
            health_.QueueFailed(failure.what(), now);
        }
        std::unique_lock<std::mutex> lock(mutex_);
        if (stopped_.wait_for(lock, std::chrono::milliseconds(waitMs),
                              [this] { return stopping_; })) {
            return {};  // left sending: the next start marks it unknown
        }
        waitMs = std::min<std::int64_t>(waitMs * 2, 10000);
    }
}

void Senders::Changed(const Delivery& row, State to, std::string detail) {
    if (observers_.changed) {
        observers_.changed(Change{row.id, row.recipient, row.state, to, std::move(detail)});
    }
}

}  // namespace kalvex::relay
