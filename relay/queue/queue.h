// The relay's durable queue as the senders, the reports and the intake see
// it: one row per message and recipient with its state, every attempt made
// for it, and the idempotency keys of the requests that made them. Queue is
// the interface (value types, its own error, nothing of any database);
// SqliteQueue (sqlite_queue.h) keeps it in one SQLite file, and a shared
// server database can implement the same interface for several relays.
//
// A send is claimed: the claim, flood control and the daily cap are one
// decision in one commit, so a row becomes `sending` only when it goes out
// now, and its outcome is recorded only by the sender that claimed it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "flood.h"

namespace kalvex::relay {

// The queue could not read or write what it keeps (a full disk, a read-only
// file, a broken file, a lost connection).
class QueueError : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

// A QueueError because the database cannot be reached now (its server down
// or failing over, the connection lost): the next call connects again. What
// the failed call wrote is not kept, unless the connection broke during its
// commit, when either may hold (a request with an idempotency key repeated
// then queues nothing twice; a sender's outcome recorded again is `lost`).
// The PostgreSQL queue asks the server then: a commit that held is a
// success, one it cannot learn about a QueueOutcomeUnknown.
class QueueUnavailable : public QueueError {
  public:
    using QueueError::QueueError;
};

// A QueueUnavailable because the connection broke during the commit and the
// server could not be asked since whether it committed: what the call wrote
// may be kept. Only a repeat with the same idempotency key is safe.
class QueueOutcomeUnknown : public QueueUnavailable {
  public:
    using QueueUnavailable::QueueUnavailable;
};

// queued --> sending --> accepted --> delivered | not_delivered
//  |  ^       |  \--> refused
//  v  |       |   \-> unknown (may have been processed: never sent again)
// held '-- not sent, back-off       expired (past its expiry, never sent)
//  |
//  '--> cancelled (queued or held, cancelled by an operator: never sent)
//
// held: waiting for flood control (its route and recipient's bucket or the
// daily cap) or for the end of its route's quiet hours (queued so); it goes,
// merged with the others held for the same route and recipient, when the
// limit allows the next send.
enum class State {
    kQueued,
    kHeld,
    kSending,
    kAccepted,
    kDelivered,
    kNotDelivered,
    kExpired,
    kRefused,
    kUnknown,
    kCancelled,
};

// "queued", "held", "sending", "accepted", "delivered", "not_delivered",
// "expired", "refused", "unknown", "cancelled".
const char* StateWord(State state);
std::optional<State> StateFromWord(std::string_view word);
constexpr State kAllStates[] = {
    State::kQueued,       State::kHeld,    State::kSending, State::kAccepted, State::kDelivered,
    State::kNotDelivered, State::kExpired, State::kRefused, State::kUnknown,  State::kCancelled};
// Nothing more happens to a row in a final state (but its report query).
bool IsFinal(State state);

// What one request asks for.
struct NewMessage {
    std::vector<std::string> recipients;
    std::string text;     // UTF-8
    std::string summary;  // its short form in a merged message ("DiskFull db1")
    std::string key;      // idempotency key; "" for none
    // What the request asked for (its recipients, text and expiry, as a
    // digest): the key seen with another fingerprint is a conflict and
    // queues nothing. "" is compared with nothing.
    std::string fingerprint;
    // 0: the key answers every repeat while it is kept. Else a repeat
    // within this long of the request that queued is answered as that one
    // (a retry), and a later one queues again (a reminder).
    std::int64_t keyWindowMs = 0;
    std::int64_t expiresInMs = 0;
    std::string route;  // the Alertmanager route; "" for the message API
    // Who gets the text when a recipient's copy is not delivered within
    // fallbackAfterMs of its acceptance; "" for nobody.
    std::string fallback;
    std::int64_t fallbackAfterMs = 0;
    // The row whose fallback this is (0: none); that row then names this one.
    std::int64_t fallbackOf = 0;
    // Quiet hours: not 0, each row is queued held, due at this time (the end
    // of its route's quiet period), and goes then merged with the others
    // held for its route and recipient (one digest), as a row flood control
    // held does, but never merged into a send before it; its expiry counts
    // from then. Each row gets the attempt "hold" with `holdWhy` ("quiet
    // 22:00-07:00").
    std::int64_t heldUntilMs = 0;
    std::string holdWhy;
    // A route's opt-in for pages ("a page twice is better than none"): a
    // copy that ends without a confirmed delivery, as one with a fallback
    // does, goes once more, its text marked with kSecondTryMark, to
    // `fallback`, or to the same recipient when that is "". Without it
    // nothing is ever sent twice to one recipient.
    bool resendUnconfirmed = false;
};

// The mark that begins the text of a second try (resendUnconfirmed).
constexpr const char kSecondTryMark[] = "2nd try: ";

// The answer to one request: a row id per recipient, in order. `repeated`
// when the key was seen before: the ids are those of the first request.
// `conflict` when the key was seen with another fingerprint: nothing was
// queued, and no ids are given.
struct Queued {
    std::vector<std::int64_t> ids;
    bool repeated = false;
    bool conflict = false;
};

// One exchange (or decision) about a row: a send, a report query, an expiry.
struct Attempt {
    std::int64_t atMs = 0;
    // "send", "report", "expire", "hold", "release", "restart", "cancel", "resend"
    std::string kind;
    std::int32_t code = 0;
    std::string error;  // why it failed; never a password
};

// A row: one message to one recipient.
struct Delivery {
    std::int64_t id = 0;
    std::string recipient;
    std::string text;
    std::string summary;
    std::string route;
    State state = State::kQueued;
    std::int64_t createdMs = 0;
    std::int64_t expiresMs = 0;
    // The next send (queued, held) or the next report query (accepted).
    std::int64_t dueMs = 0;
    std::int64_t tries = 0;  // sends (queued) or report queries (accepted) so far
    std::string gatewayId;
    std::int64_t acceptedMs = 0;
    std::string report;  // the delivery time, or why not delivered
    std::string fallback;
    std::int64_t fallbackAfterMs = 0;
    std::int64_t fallbackOf = 0;  // the row this one is the fallback of; 0 none
    std::int64_t fallbackId = 0;  // the fallback row made for this one; 0 none
    // Its fallback is a second try (NewMessage::resendUnconfirmed): `fallback`
    // is then the recipient itself when the route names no fallback.
    bool resendUnconfirmed = false;
    // Queued held for quiet hours until then (NewMessage::heldUntilMs); 0 not.
    std::int64_t heldUntilMs = 0;
    // The row whose SMS carried this one's text merged (0: its own SMS); its
    // report is that row's.
    std::int64_t mergedInto = 0;
    std::string claimedBy;            // sending: who claimed it
    std::int64_t claimedUntilMs = 0;  // sending: until when the claim holds
    std::int64_t resendOf = 0;        // the row this one was resent for (Resend()); 0 none
    std::int64_t resentAs = 0;        // the row Resend() made for this one; 0 none
    std::vector<Attempt> attempts;    // filled by Find()
};

// What an exchange came to, for RecordSends() and RecordReports().
struct Outcome {
    State state = State::kQueued;
    std::int64_t dueMs = 0;  // the next try (queued), the next report query (accepted)
    std::string gatewayId;   // with kAccepted
    std::string report;      // with kDelivered, kNotDelivered
    Attempt attempt;
};

struct Claim;

// Who asks for the next send, and when.
struct ClaimRequest {
    std::int64_t nowMs = 0;
    // One sender of one relay, unique among all that share the queue.
    std::string claimant;
    // How long the claim holds; past it a shared queue may count the row
    // as left by a claimant that died.
    std::int64_t leaseMs = 300000;
    // Told the claim as soon as it is decided, before its commit is durable
    // (on whichever thread commits; it must return at once), so that the
    // claimant can start connecting meanwhile. The claim holds only once the
    // call that made it has returned: when that throws, nothing of it does.
    std::function<void(const Claim&)> decided = nullptr;
};

// A row flood control held during a claim (once per row and hold).
struct Hold {
    std::int64_t id = 0;
    std::string recipient;
    std::int64_t untilMs = 0;  // when it is looked at again
    std::string why;           // "rate 5 per 10m", "daily cap 100"
};

// One SMS to send now: its rows (sending, claimed by the claimant, the one
// it goes for first and those merged into it after, oldest first) and its
// text, or nothing when nothing may go now.
struct Claim {
    std::vector<Delivery> rows;
    std::vector<State> before;  // each row's state before the claim: queued or held
    std::string text;           // UTF-8: a single row's own text, or the merged one
    bool cut = false;           // a merged text was cut to the part limit
    std::vector<Hold> holds;    // rows this claim held
    // The claim stopped holding at its bound before it found a row to send:
    // claim again at once.
    bool more = false;

    bool Empty() const { return rows.empty(); }
};

struct SendRecord {
    std::int64_t id = 0;
    Outcome outcome;
};

struct ReportRecord {
    std::int64_t id = 0;
    Outcome outcome;
};

// The fallback message queued for row `of`, which has no confirmed
// delivery: row `id`, to `recipient`, with the same text.
struct FallbackQueued {
    std::int64_t of = 0;
    std::int64_t id = 0;
    std::string recipient;
};

// A row with a fallback recipient gets its fallback (once, in the commit
// that records why) when it ends without a confirmed delivery: not
// delivered, unknown, refused, or accepted with no report within its
// fallback time (found by AddMissingFallbacks()). A fallback expires this
// long after it is queued.
constexpr std::int64_t kFallbackExpiresInMs = 3600 * 1000LL;

// What RecordSends() or Advance() did.
struct Recorded {
    // Rows not (or no longer) sending under the claimant: nothing was
    // recorded for them.
    std::vector<std::int64_t> lost;
    Claim next;  // the next claim, when one was asked for
    // With Advance(): the claim reserved for the exchange after, and the
    // rows of `starting` no longer reserved by the claimant (their exchange
    // must not start).
    Claim reserved;
    std::vector<std::int64_t> notStarted;
    std::vector<FallbackQueued> fallbacks;
};

// One write of a sender, made while its exchange connects.
struct SenderWrite {
    std::vector<SendRecord> records;  // the outcomes of its last exchange
    // Rows it reserved earlier whose exchange starts now.
    std::vector<std::int64_t> starting;
    std::optional<ClaimRequest> next;  // a claim sent at once (Recorded::next)
    // A claim reserved for the exchange after this one (Recorded::reserved):
    // its rows are sending but not started, and a restart queues them again,
    // since nothing of them can have gone out, until a later write starts them.
    std::optional<ClaimRequest> reserve;
};

// What Prune() removed.
struct Pruned {
    std::size_t rows = 0;  // final rows (with their attempts)
    std::size_t keys = 0;  // idempotency keys
    bool more = false;     // it stopped at its bound: prune again
};

// Flood control's rules, applied inside each claim. Buckets are per route
// and recipient (the message API, route "", a route of its own).
struct FloodRules {
    // The rate of a route; nullopt (or no function): no bucket.
    std::function<std::optional<Rate>(const std::string& route)> rateOf;
    // The daily cap over all routes; the part limit of a merged text (0:
    // one part).
    FloodLimits limits;
    // When given, the limits now, read once per claim instead of `limits`
    // (a configuration reloaded while the relay runs).
    std::function<FloodLimits()> limitsNow;
};

// A relay sharing the queue, as its member row says.
struct Member {
    std::string name;  // its host and a random id
    std::int64_t startedMs = 0;
    std::int64_t heartbeatMs = 0;
    std::int64_t leaseUntilMs = 0;
    std::int64_t claims = 0;  // SMS claimed under it since it started
};

struct ListFilter {
    std::optional<State> state;
    // "" any; else the rows to this number in any written form
    // (messaging::RecipientKey(), kept with each row: "601100100" finds
    // "+420 601 100 100").
    std::string recipient;
    std::size_t limit = 100;
    std::int64_t sinceMs = 0;  // rows made at or after it; 0 any
};

struct Depth {
    std::int64_t byState[std::size(kAllStates)] = {};
    // Not yet sent: queued, held and sending.
    std::int64_t pending = 0;
    // Since when the oldest of them waits (its creation, or for a row held
    // for quiet hours their end, which may be ahead); 0 none.
    std::int64_t oldestPendingMs = 0;

    std::int64_t Of(State state) const { return byState[static_cast<int>(state)]; }
};

// Acting on the queue: an operator cancels a row not yet sent, or resends
// one that ended without a confirmed delivery. Each act is one commit and
// is recorded as an attempt of its row ("cancel", "resend").
//
// Cancel: only a queued or held row (it becomes cancelled, final, and no
// exchange can start for it afterwards). A sending row is never cancelled,
// also one a sender reserved ahead of its exchange: it may be on its way.
//
// Resend: only an unknown, refused, expired or not_delivered row, once.
// A new row (new id) is queued with the same recipient, text, summary,
// route and expiry length, due now; the two are linked both ways
// (Delivery::resendOf, Delivery::resentAs) and the old one keeps its state.
// The new row keeps the fallback recipient unless the old one's fallback
// was queued already (that recipient has the text). A cancelled or
// delivered row is not resent: a new message is the way to send it again.
struct Acted {
    enum class Result {
        kDone,
        kNoSuchRow,
        kRefused,  // its state forbids it: `why` says so
    };
    Result result = Result::kNoSuchRow;
    // kDone: the row after the act (cancelled, or the old row with
    // resentAs); kRefused: the row as it is.
    Delivery row;
    State before = State::kQueued;  // the row's state when the act was decided
    std::int64_t newId = 0;         // kDone with Resend(): the new row
    std::string why;                // kRefused: for a person, e.g. "#4 was already resent as #9"
};

// Flood control's state for one route and recipient, for an operator's
// view of the routes: its bucket as kept (none until a send took a token),
// and the rows held for them now.
struct BucketState {
    std::string route;
    std::string recipient;
    std::optional<Bucket> bucket;
    std::int64_t held = 0;
    std::int64_t heldDueMs = 0;  // when the first held row is looked at again; 0 none
};

// Buckets() as a backend reads it: the buckets kept and the held rows by
// route and recipient, one state for each, ordered by route and recipient.
class BucketStates {
  public:
    void Kept(const std::string& route, const std::string& recipient, const Bucket& bucket);
    void Held(const std::string& route, const std::string& recipient, std::int64_t held,
              std::int64_t dueMs);
    std::vector<BucketState> Sorted() const;

  private:
    BucketState& At(const std::string& route, const std::string& recipient);
    std::map<std::pair<std::string, std::string>, BucketState> found_;
};

// Why row `row` cannot be cancelled or resent; nullopt when it can. Every
// implementation of Queue decides with these inside its commit.
std::optional<std::string> WhyNotCancellable(const Delivery& row);
std::optional<std::string> WhyNotResendable(const Delivery& row);
// The attempts an act records: on the row acted on and on a resend's new row.
Attempt CancelAttempt(std::int64_t nowMs);
Attempt ResendAttempt(std::int64_t nowMs, std::int64_t newId);
Attempt ResentFromAttempt(std::int64_t nowMs, std::int64_t oldId);
// The new row a resend queues for `row` (its recipients, text, route,
// expiry length and fallback).
NewMessage ResendMessage(const Delivery& row);

class Queue {
  public:
    virtual ~Queue() = default;

    // Queues every request of `batch` in one commit; throws QueueError when
    // it cannot commit (nothing of the batch is then kept). A key is unique
    // in the queue: of requests with one key, also in one batch or from
    // several relays at once, one queues and each other is a repeat or a
    // conflict.
    virtual std::vector<Queued> Add(const std::vector<NewMessage>& batch, std::int64_t nowMs) = 0;
    // The answer to key `key` while it is kept (at least 24 h).
    virtual std::optional<Queued> FindKey(const std::string& key) = 0;

    // The next SMS due by `request.nowMs` that flood control lets go now,
    // claimed for `request.claimant`; rows due that it holds become held.
    virtual Claim ClaimSend(const ClaimRequest& request) = 0;
    // Records the outcome of each row sent under `claimant`, and with `next`
    // claims as ClaimSend() does, all in one commit (a sender's record and
    // its next claim share one synchronisation). A send that did not go out
    // (queued again, refused) gives back what its claim took of the limits.
    virtual Recorded RecordSends(const std::string& claimant,
                                 const std::vector<SendRecord>& records,
                                 const std::optional<ClaimRequest>& next) = 0;
    // As RecordSends(), and starts the reserved rows of `write.starting`
    // and reserves the claim after, in the same commit (in that order:
    // records, starts, the claim sent at once, the reserved one). A sender
    // that reserves ahead starts its next exchange as soon as the last one
    // ends, and the commit goes to disk while it connects.
    virtual Recorded Advance(const std::string& claimant, const SenderWrite& write) = 0;

    // Up to `limit` accepted rows whose report is due, their next query put
    // `leaseMs` ahead so that no other reader takes them meanwhile. Rows
    // merged into another one's SMS are not asked: its report is theirs.
    virtual std::vector<Delivery> ClaimReports(std::int64_t nowMs, std::int64_t leaseMs,
                                               std::size_t limit) = 0;
    // Records report queries' outcomes for accepted rows (and a final one
    // for the rows merged into each), with the fallbacks they call for, in
    // one commit.
    virtual std::vector<FallbackQueued> RecordReports(const std::vector<ReportRecord>& reports) = 0;
    std::vector<FallbackQueued> RecordReport(std::int64_t id, const Outcome& outcome) {
        return RecordReports({ReportRecord{id, outcome}});
    }
    // The fallbacks missing by `nowMs` (a row that ended without delivery,
    // or accepted past its fallback time without a report), queued once.
    virtual std::vector<FallbackQueued> AddMissingFallbacks(std::int64_t nowMs) = 0;
    // Queued rows that wait on a back-off after sends that did not go out
    // made due now, in queue order; how many.
    virtual std::size_t SendWaitingNow(std::int64_t nowMs) = 0;
    // Rows held by flood control made due now, so that the next claim
    // decides on them by the rules as they are now (a reloaded
    // configuration); how many. Rows held for quiet hours keep their end.
    virtual std::size_t LookAgainAtHeld(std::int64_t nowMs) = 0;

    // Queued and held rows past their expiry, marked expired; returned as
    // they were.
    virtual std::vector<Delivery> Expire(std::int64_t nowMs) = 0;
    // At start: rows left sending by a process that died, marked unknown;
    // returned as they were. Held rows stay held.
    virtual std::vector<Delivery> RecoverSending(std::int64_t nowMs) = 0;
    // Relays as members of a shared queue. A claimant names its relay before
    // its last '/' ("host-1a2b/3"): the claim keeps that relay with its lease.
    //
    // On a shared queue a member whose lease has lapsed claims nothing
    // (ClaimSend() and the claims of Advance() find nothing) until its next
    // heartbeat.
    //
    // Registers `relay` (started now if unknown) or renews its lease to
    // `nowMs + leaseMs`. False when its lease had lapsed and its sending rows
    // were already made unknown (ReapLapsed()): it must then start no new
    // exchange until this call has returned true (the next one does, since
    // this one renewed the lease), and may still record the outcomes of the
    // exchanges under way.
    virtual bool Heartbeat(const std::string& relay, std::int64_t nowMs, std::int64_t leaseMs) = 0;
    // Every member whose lease runs at `nowMs` or lapsed within the last
    // day, by name.
    virtual std::vector<Member> Members(std::int64_t nowMs) = 0;
    // Rows sending under relays whose lease lapsed by `nowMs` (or that never
    // had one) become unknown, once, and are never sent again; returned as
    // they were. Rows reserved by them but not started wait queued again.
    // A queue of one relay has nothing to reap: RecoverSending() does it at
    // its start.
    virtual std::vector<Delivery> ReapLapsed(std::int64_t nowMs) = 0;
    // Whether this relay is the one doing the housekeeping (expiry, pruning,
    // the missing fallbacks) now: held until it stops or loses its
    // connection. Always true for a queue of one relay. The housekeeping
    // calls stay correct when two relays make them at once.
    virtual bool TryLead() = 0;

    // When the next queued or held row is due; nullopt when there is none.
    virtual std::optional<std::int64_t> NextDue() = 0;
    // Housekeeping: final rows created before `beforeMs` and their
    // attempts, and idempotency keys made before `keysBeforeMs`, at most
    // `limit` rows in one commit.
    virtual Pruned Prune(std::int64_t beforeMs, std::int64_t keysBeforeMs, std::size_t limit) = 0;
    // Gives the space that pruning freed back to the file system, a bounded
    // part at a time.
    virtual void Compact() = 0;
    // The system clock stepped by `stepMs`: every stored time that a wait
    // is measured from (what is pending, flood control's, the keys') moves
    // by it, so that each wait keeps its length.
    virtual void ShiftTimes(std::int64_t stepMs) = 0;

    virtual std::optional<Delivery> Find(std::int64_t id) = 0;
    // Newest first.
    virtual std::vector<Delivery> List(const ListFilter& filter) = 0;
    // The rows by state, without a scan of the queue.
    virtual Depth Measure() = 0;

    // Wake-ups for the senders: a count that each commit adding work (and
    // each Wake()) raises. Read it before a claim; WaitForWork() returns
    // once it moved past `seen`, or after `atMostMs`.
    virtual std::uint64_t WorkSeen() = 0;
    virtual void WaitForWork(std::uint64_t seen, std::int64_t atMostMs) = 0;
    virtual void Wake() = 0;

    // Acting on the queue (see Acted): each decides and commits at once;
    // throws QueueError when it cannot commit. Resend() wakes the senders.
    virtual Acted Cancel(std::int64_t id, std::int64_t nowMs) = 0;
    virtual Acted Resend(std::int64_t id, std::int64_t nowMs) = 0;
    // Every bucket kept and every route and recipient with held rows,
    // ordered by route and recipient.
    virtual std::vector<BucketState> Buckets() = 0;
};

// How long idempotency keys are kept at least.
constexpr std::int64_t kKeyKeptMs = 24 * 3600 * 1000LL;

}  // namespace kalvex::relay
