// The relay's durable queue: one row per message and recipient with its
// state, every attempt made for it, and the idempotency keys of the requests
// that made them. Queue is the small interface the senders, the reports and
// the intake use; SqliteQueue keeps it in one SQLite file (WAL, full
// synchronisation), so that a shared server database could implement the
// same interface later.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sqlite_handles.h"

namespace kalvex::relay {

// queued --> sending --> accepted --> delivered | not_delivered
//    ^          |  \--> refused
//    |          |   \-> unknown (may have been processed: never sent again)
//    '-- not sent, back-off         expired (past its expiry, never sent)
enum class State {
    kQueued,
    kSending,
    kAccepted,
    kDelivered,
    kNotDelivered,
    kExpired,
    kRefused,
    kUnknown,
};

// "queued", "sending", "accepted", "delivered", "not_delivered", "expired",
// "refused", "unknown".
const char* StateWord(State state);
std::optional<State> StateFromWord(std::string_view word);
constexpr State kAllStates[] = {State::kQueued,    State::kSending,      State::kAccepted,
                                State::kDelivered, State::kNotDelivered, State::kExpired,
                                State::kRefused,   State::kUnknown};

// What one request asks for.
struct NewMessage {
    std::vector<std::string> recipients;
    std::string text;     // UTF-8
    std::string summary;  // its short form in a merged message ("DiskFull db1")
    std::string key;      // idempotency key; "" for none
    std::int64_t expiresInMs = 0;
    std::string route;  // the Alertmanager route; "" for the message API
    // Who gets the text when a recipient's copy is not delivered within
    // fallbackAfterMs of its acceptance; "" for nobody.
    std::string fallback;
    std::int64_t fallbackAfterMs = 0;
    // The row whose fallback this is (0: none); that row then names this one.
    std::int64_t fallbackOf = 0;
};

// The answer to one request: a row id per recipient, in order. `repeated`
// when the key was seen before: the ids are those of the first request.
struct Queued {
    std::vector<std::int64_t> ids;
    bool repeated = false;
};

// One exchange (or decision) about a row: a send, a report query, an expiry.
struct Attempt {
    std::int64_t atMs = 0;
    std::string kind;  // "send", "report", "expire", "hold", "restart"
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
    std::int64_t dueMs = 0;  // next send (queued) or next report query (accepted)
    std::int64_t tries = 0;  // sends (queued) or report queries (accepted) so far
    bool held = false;       // waiting for flood control
    std::string gatewayId;
    std::int64_t acceptedMs = 0;
    std::string report;  // the delivery time, or why not delivered
    std::string fallback;
    std::int64_t fallbackAfterMs = 0;
    std::int64_t fallbackOf = 0;    // the row this one is the fallback of; 0 none
    std::int64_t fallbackId = 0;    // the fallback row made for this one; 0 none
    std::vector<Attempt> attempts;  // filled by Find()
};

// What an exchange came to, for Record().
struct Outcome {
    State state = State::kQueued;
    std::int64_t dueMs = 0;  // the next try (queued, accepted)
    bool held = false;       // queued again by flood control, not by a failure
    std::string gatewayId;   // with kAccepted
    std::string report;      // with kDelivered, kNotDelivered
    Attempt attempt;
};

struct ListFilter {
    std::optional<State> state;
    std::string recipient;  // "" any
    std::size_t limit = 100;
};

struct Depth {
    std::int64_t queued = 0;
    std::int64_t oldestQueuedMs = 0;  // creation time of the oldest queued row; 0 none
    std::int64_t byState[std::size(kAllStates)] = {};
};

class Queue {
  public:
    virtual ~Queue() = default;

    // Queues every request of `batch` in one commit; throws QueueError when
    // it cannot commit (nothing of the batch is then kept).
    virtual std::vector<Queued> Add(const std::vector<NewMessage>& batch, std::int64_t nowMs) = 0;
    // The first answer to key `key` while it is kept (at least 24 h).
    virtual std::optional<Queued> FindKey(const std::string& key) = 0;

    // The queued row that is due first (due by `nowMs`), marked sending, with
    // every other held row of the same recipient, oldest first (flood
    // control lets them go as one SMS or holds them all). Empty when none is
    // due.
    virtual std::vector<Delivery> ClaimSend(std::int64_t nowMs) = 0;
    // Up to `limit` accepted rows whose report is due, their next query put
    // `leaseMs` ahead so that no other reader takes them meanwhile.
    virtual std::vector<Delivery> ClaimReports(std::int64_t nowMs, std::int64_t leaseMs,
                                               std::size_t limit) = 0;
    // Records `outcome` for row `id`.
    virtual void Record(std::int64_t id, const Outcome& outcome) = 0;
    // Records each outcome and then, with `claimAtMs`, claims as ClaimSend
    // does, all in one commit (a sender's record and its next claim share
    // one synchronisation).
    virtual std::vector<Delivery> RecordAndClaim(
        const std::vector<std::pair<std::int64_t, Outcome>>& outcomes,
        std::optional<std::int64_t> claimAtMs) = 0;
    // Queued rows past their expiry, marked expired.
    virtual std::vector<Delivery> Expire(std::int64_t nowMs) = 0;
    // At start: rows left sending by a process that died, marked unknown
    // (returned); held rows queued as any other (flood control's memory went
    // with the process, and they come due again in their order).
    virtual std::vector<Delivery> RecoverSending(std::int64_t nowMs) = 0;
    // When each send accepted since `sinceMs` was accepted (for the daily cap).
    virtual std::vector<std::int64_t> AcceptedSince(std::int64_t sinceMs) = 0;
    // When the next queued row is due; nullopt when none is queued.
    virtual std::optional<std::int64_t> NextDue() = 0;
    // Queued rows that wait on a back-off after sends that did not go out
    // (not those held by flood control) made due now, in queue order; how
    // many.
    virtual std::size_t SendWaitingNow(std::int64_t nowMs) = 0;

    virtual std::optional<Delivery> Find(std::int64_t id) = 0;
    // Newest first.
    virtual std::vector<Delivery> List(const ListFilter& filter) = 0;
    virtual Depth Measure() = 0;
};

// How long idempotency keys are kept at least.
constexpr std::int64_t kKeyKeptMs = 24 * 3600 * 1000LL;

class SqliteQueue : public Queue {
  public:
    // Opens (or makes, mode 0600) the queue file `path`. Throws QueueError.
    explicit SqliteQueue(const std::string& path);
    ~SqliteQueue() override;

    std::vector<Queued> Add(const std::vector<NewMessage>& batch, std::int64_t nowMs) override;
    std::optional<Queued> FindKey(const std::string& key) override;
    std::vector<Delivery> ClaimSend(std::int64_t nowMs) override;
    std::vector<Delivery> ClaimReports(std::int64_t nowMs, std::int64_t leaseMs,
                                       std::size_t limit) override;
    void Record(std::int64_t id, const Outcome& outcome) override;
    std::vector<Delivery> RecordAndClaim(
        const std::vector<std::pair<std::int64_t, Outcome>>& outcomes,
        std::optional<std::int64_t> claimAtMs) override;
    std::vector<Delivery> Expire(std::int64_t nowMs) override;
    std::vector<Delivery> RecoverSending(std::int64_t nowMs) override;
    std::vector<std::int64_t> AcceptedSince(std::int64_t sinceMs) override;
    std::optional<std::int64_t> NextDue() override;
    std::size_t SendWaitingNow(std::int64_t nowMs) override;
    std::optional<Delivery> Find(std::int64_t id) override;
    std::vector<Delivery> List(const ListFilter& filter) override;
    Depth Measure() override;

  private:
    struct Statements;

    std::optional<Queued> FindKeyLocked(const std::string& key);
    void AddAttempt(std::int64_t id, const Attempt& attempt);
    void RecordLocked(std::int64_t id, const Outcome& outcome);
    std::vector<Delivery> ClaimLocked(std::int64_t nowMs);
    void SetState(std::int64_t id, State state);
    std::vector<Delivery> ReadRows(Statement& statement);

    // A sender's records and next claim, waiting for a shared commit.
    struct Pending {
        const std::vector<std::pair<std::int64_t, Outcome>>* outcomes;
        std::optional<std::int64_t> claimAtMs;
        std::vector<Delivery> claimed;
        bool done;
        std::exception_ptr failure;
    };

    std::mutex batchMutex_;
    std::condition_variable batchDone_;
    std::vector<Pending*> pending_;
    bool committing_ = false;

    std::mutex mutex_;
    Connection connection_;
    std::unique_ptr<Statements> statements_;
    std::int64_t lastKeyPruneMs_ = 0;
};

}  // namespace kalvex::relay
