// The sender workers: claiming the next SMS that flood control and the
// sending health let go (one exchange ahead), one library exchange for it
// that connects while its commit goes to disk, and its outcome recorded by
// the outcome table under the sender's claimant id.
#include "senders.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "communicator.h"
#include "outcome.h"
#include "password_mask.h"
#include "result_codes.h"
#include "sent_text.h"
#include "tls_session_cache.h"
#include "unicode_text.h"

namespace kalvex::relay {
namespace {

// The waits between tries of a write that failed, as the health's own.
constexpr std::int64_t kFirstWaitAfterFailureMs = 250;
constexpr std::int64_t kLongestWaitAfterFailureMs = 10000;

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
    ClaimAhead ahead(queue_);
    // A cache of this sender's alone: libcurl hands one session object to
    // every connection that resumes it, and OpenSSL changes that object
    // while a handshake resumes it, so no two exchanges share one at once.
    std::optional<TlsSessionCache> sessions;
    if (settings_.tlsResumption) {
        sessions.emplace();
    }
    Pending pending;
    // After a failed write: the wait before the next, doubling. A write that
    // goes through within the health's settling time does not yet end the
    // queue's failure, so a nearly full disk does not make it flap.
    std::int64_t failedWaitMs = kFirstWaitAfterFailureMs;
    // A write failed since the last look for claims it may have made.
    bool doubtful = false;
    for (;;) {
        if (observers_.turned) {
            observers_.turned(index);
        }
        const bool stopping = Stopping();
        if (stopping && pending.sent.records.empty() && pending.reserved.Empty()) {
            break;
        }
        // Read before the claim: a commit after it wakes the wait below.
        const std::uint64_t seen = queue_.WorkSeen();
        std::string failure;
        std::int64_t retryAtMs = 0;
        const Step step = SendNext(claimant, ahead, sessions ? &*sessions : nullptr, random,
                                   pending, stopping, failure, retryAtMs);
        if (step == Step::kFailed) {
            // The queue cannot be written now (a full disk): the outcome
            // waits to be recorded (its rows stay sending, which the next
            // start marks unknown if it never is) and nothing new is
            // claimed until a try at the health's back-off goes through.
            health_.QueueFailed(failure, now_());
            doubtful = true;
            if (stopping) {
                break;
            }
            std::unique_lock<std::mutex> lock(mutex_);
            stopped_.wait_for(lock, std::chrono::milliseconds(failedWaitMs),
                              [this] { return stopping_; });
            failedWaitMs = std::min(failedWaitMs * 2, kLongestWaitAfterFailureMs);
            continue;
        }
        failedWaitMs = kFirstWaitAfterFailureMs;
        if (doubtful) {
            doubtful = !ReleaseUnheld(claimant, pending);
        }
        if (step == Step::kIdle && !stopping) {
            WaitForWork(seen, retryAtMs);
        }
    }
}

Senders::Sent Senders::Released(const Claim& claim, const std::string& why) {
    Sent released;
    const std::int64_t now = now_();
    for (const Delivery& row : claim.rows) {
        Outcome outcome;
        outcome.state = State::kQueued;
        outcome.dueMs = now;
        outcome.attempt = Attempt{now, "release", 0, why};
        released.records.push_back(SendRecord{row.id, outcome});
    }
    released.rows = claim.rows;
    released.state = State::kQueued;
    released.detail = why;
    return released;
}

bool Senders::ReleaseUnheld(const std::string& claimant, const Pending& pending) {
    std::set<std::int64_t> held;
    for (const std::vector<Delivery>* rows : {&pending.sent.rows, &pending.reserved.rows}) {
        for (const Delivery& row : *rows) {
            held.insert(row.id);
        }
    }
    try {
        ListFilter sending;
        sending.state = State::kSending;
        sending.limit = 1000;
        Claim unheld;
        for (const Delivery& row : queue_.List(sending)) {
            if (row.claimedBy == claimant && held.count(row.id) == 0) {
                unheld.rows.push_back(row);
            }
        }
        if (unheld.Empty()) {
            return true;
        }
        const Sent released =
            Released(unheld, "not sent: claimed in a commit that seemed to fail, which held");
        const Recorded recorded = queue_.RecordSends(claimant, released.records, std::nullopt);
        const std::set<std::int64_t> lost(recorded.lost.begin(), recorded.lost.end());
        for (const Delivery& row : released.rows) {
            if (lost.count(row.id) == 0) {
                Changed(row, State::kQueued, released.detail);
            }
        }
        return true;
    } catch (const QueueError&) {
        return false;
    }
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

Senders::Step Senders::SendNext(const std::string& claimant, ClaimAhead& ahead,
                                SessionCache* sessions, std::mt19937_64& random, Pending& pending,
                                bool stopping, std::string& failure, std::int64_t& retryAtMs) {
    const std::int64_t now = now_();
    const bool reserved = !pending.reserved.Empty();
    SendingHealth::Permit permit;
    permit.claim = false;
    if (!stopping) {
        permit = health_.MayClaim(now);
    }
    const bool go = permit.claim;
    if (!go) {
        retryAtMs = permit.retryAtMs;
    }
    if (!go && !reserved && pending.sent.records.empty()) {
        return Step::kIdle;
    }
    // One commit records the last exchange, starts the next and reserves
    // the one after; the next exchange connects while it goes to disk.
    SenderWrite write;
    write.records = pending.sent.records;
    Sent released;
    if (reserved && !go) {
        released = Released(pending.reserved, stopping ? "not sent: the relay is stopping"
                                                       : "not sent: sending is paused");
        write.records.insert(write.records.end(), released.records.begin(), released.records.end());
    } else if (reserved) {
        for (const Delivery& row : pending.reserved.rows) {
            write.starting.push_back(row.id);
        }
    } else if (go) {
        write.next = ClaimRequest{now, claimant, settings_.leaseMs};
    }
    // A probe goes alone: the one after is claimed once the health is back.
    if (go && !permit.probe && health_.Running()) {
        write.reserve = ClaimRequest{now, claimant, settings_.leaseMs};
    }
    ahead.Start(claimant, write);
    Claim toSend;
    if (reserved && go) {
        toSend = pending.reserved;
    } else if (const Claim* decided = write.next ? ahead.Decided() : nullptr) {
        toSend = *decided;
    }
    Sent next;
    if (!toSend.Empty()) {
        next = Stopping() ? Released(toSend, "not sent: the relay is stopping")
                          : Exchange(toSend, ahead, sessions, random);
    }
    const ClaimAhead::Result& result = ahead.Finish();
    if (!result.ok) {
        // Nothing of this commit holds: the outcome is still to record, a
        // reserved claim is still reserved, a claim to send at once was
        // never made, and nothing of either went out.
        failure = result.error;
        return Step::kFailed;
    }
    health_.QueueWritten(now_());
    if (permit.probe && toSend.Empty()) {
        health_.ProbeUnused();
    }
    Log(claimant, result.recorded.lost, "its outcome is not recorded");
    if (!result.recorded.notStarted.empty()) {
        // The reservation is no longer this sender's: its exchange sent nothing.
        Log(claimant, result.recorded.notStarted, "it is not sent");
        next = Sent{};
    }
    for (const Sent* done : {&pending.sent, &released}) {
        for (const Delivery& row : done->rows) {
            Changed(row, done->state, done->detail);
        }
    }
    for (const FallbackQueued& fallback : result.recorded.fallbacks) {
        if (observers_.changed) {
            observers_.changed(FallbackChange(fallback));
        }
    }
    Claimed(result.recorded.next);
    Claimed(result.recorded.reserved);
    pending.sent = std::move(next);
    pending.reserved = result.recorded.reserved;
    const bool more = !toSend.Empty() || !pending.reserved.Empty() ||
                      !pending.sent.records.empty() || result.recorded.next.more ||
                      result.recorded.reserved.more;
    return more ? Step::kBusy : Step::kIdle;
}

void Senders::Log(const std::string& claimant, const std::vector<std::int64_t>& ids,
                  const std::string& consequence) {
    for (const std::int64_t id : ids) {
        if (observers_.changed) {
            observers_.changed(Change{0, "", State::kSending, State::kSending,
                                      "#" + std::to_string(id) + " is no longer claimed by " +
                                          claimant + ": " + consequence});
        }
    }
}

Senders::Sent Senders::Exchange(const Claim& claim, ClaimAhead& ahead, SessionCache* sessions,
                                std::mt19937_64& random) {
    const Delivery& first = claim.rows.front();
    const std::string windows1250 = TextForTheLibrary(claim.text);
    Outcome outcome;
    SendOutcome verdict = SendOutcome::kRefused;
    messaging::GatewayRefusal refusal = messaging::GatewayRefusal::kOther;
    double credit = 0;
    if (windows1250.empty()) {
        outcome.attempt = Attempt{now_(), "send", 0, "an empty text is not sent"};
    } else {
        ExchangeHooks hooks;
        hooks.sessions = sessions;
        // The request goes once the claim is on disk, and not when the
        // senders were told to stop meanwhile, nor when the relay's lease
        // on the queue lapsed (another relay may count the row as left).
        bool stopped = false;
        bool leaseLapsed = false;
        hooks.beforeRequest = [&] {
            const bool durable = ahead.Durable(std::chrono::milliseconds(settings_.commitWaitMs));
            stopped = durable && Stopping();
            leaseLapsed = durable && !stopped && !health_.MayStart(now_());
            return durable && !stopped && !leaseLapsed;
        };
        Communicator communicator(settings_.target, std::move(hooks));
        SmsInfo info;
        const auto start = std::chrono::steady_clock::now();
        const std::int32_t code =
            communicator.Send(settings_.account.login, settings_.account.password, first.recipient,
                              windows1250, &info);
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (stopped) {
            return Released(claim, "not sent: the relay is stopping");
        }
        if (leaseLapsed) {
            return Released(claim, "not sent: this relay's lease on the queue lapsed");
        }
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
            if (observers_.refused) {
                observers_.refused(refusal);
            }
            outcome.attempt.error = mask_.Apply(messaging::Windows1250AsUtf8(info.error));
        } else if (communicator.Transfer().heldBack) {
            outcome.attempt.error = "the claim was not on disk within " +
                                    std::to_string(settings_.commitWaitMs) + " ms";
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
    if (TellHealth(verdict, credit, refusal, outcome.attempt.atMs)) {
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
    outcome.state = accountRefused ? State::kQueued : StateAfter(verdict);
    // Accepted: when the first report query is due. Not sent: the next try,
    // after the back-off of the tries so far.
    outcome.dueMs = outcome.attempt.atMs + (verdict == SendOutcome::kAccepted
                                                ? settings_.firstReportMs
                                                : settings_.backoff.Delay(first.tries, random));
    if (accountRefused) {
        outcome.dueMs = first.createdMs;
    }
    Sent sent;
    sent.state = outcome.state;
    sent.detail = accountRefused ? "not sent, the account was refused" : OutcomeWord(verdict);
    if (!outcome.gatewayId.empty()) {
        sent.detail += " id=" + outcome.gatewayId;
    }
    if (!outcome.attempt.error.empty()) {
        sent.detail += ": " + outcome.attempt.error;
    }
    if (verdict == SendOutcome::kNotSent) {
        sent.detail +=
            "; next try in " + std::to_string((outcome.dueMs - outcome.attempt.atMs) / 1000) + " s";
    }
    for (const Delivery& row : claim.rows) {
        Outcome own = outcome;
        if (row.id != first.id) {
            own.attempt.error += (own.attempt.error.empty() ? "" : "; ") +
                                 std::string("merged into #") + std::to_string(first.id);
        }
        sent.records.push_back(SendRecord{row.id, std::move(own)});
    }
    sent.rows = claim.rows;
    return sent;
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

void Senders::Changed(const Delivery& row, State to, std::string detail) {
    if (observers_.changed) {
        observers_.changed(Change{row.id, row.recipient, row.state, to, std::move(detail)});
    }
}

}  // namespace kalvex::relay
