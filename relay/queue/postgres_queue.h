// The queue in a PostgreSQL database that several relays share. Its schema
// is versioned and migrated at start under an advisory lock (two relays
// starting at once migrate once; a schema newer than this relay knows is
// refused). Every write of this relay goes through one connection whose
// commits the writes waiting at once share, each in a savepoint of its own.
// Claims lock their rows with FOR UPDATE SKIP LOCKED, and flood control's
// decision (buckets, the daily cap, merging held rows) is serialised across
// relays by a transaction lock, so that two relays hold the limits one
// holds. A commit that adds work notifies every relay (LISTEN/NOTIFY), whose
// senders then claim it at once. Reads have a connection of their own. A
// lost connection is a QueueUnavailable; the next call connects again,
// after a back-off while the server stays away. A write whose connection
// broke during its COMMIT asks the server whether that transaction held: a
// success when it did, a QueueOutcomeUnknown when the server cannot tell.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "queue/queue.h"

namespace kalvex::postgres {
class Connection;
class Error;
}  // namespace kalvex::postgres

namespace kalvex::relay {

class PostgresQueue : public Queue {
  public:
    // The schema version this relay makes and knows.
    static const int kSchemaVersion;

    // Connects with libpq's connection string or URI `conninfo` (several
    // hosts and target_session_attrs=read-write included), migrates the
    // schema, and listens for other relays' work. Throws QueueError (a
    // QueueUnavailable when no server answers); its text never holds the
    // connection string.
    explicit PostgresQueue(std::string conninfo, FloodRules rules = {});
    ~PostgresQueue() override;
    PostgresQueue(const PostgresQueue&) = delete;
    PostgresQueue& operator=(const PostgresQueue&) = delete;

    // What --check-config tells: "" when the database answers with a schema
    // this relay knows (or none yet) and the rights to keep it; else what is
    // wrong, in one line.
    static std::string Check(const std::string& conninfo);

    std::vector<Queued> Add(const std::vector<NewMessage>& batch, std::int64_t nowMs) override;
    std::optional<Queued> FindKey(const std::string& key) override;
    Claim ClaimSend(const ClaimRequest& request) override;
    Recorded Advance(const std::string& claimant, const SenderWrite& write) override;
    Recorded RecordSends(const std::string& claimant, const std::vector<SendRecord>& records,
                         const std::optional<ClaimRequest>& next) override;
    std::vector<Delivery> ClaimReports(std::int64_t nowMs, std::int64_t leaseMs,
                                       std::size_t limit) override;
    std::vector<FallbackQueued> RecordReports(const std::vector<ReportRecord>& reports) override;
    std::vector<FallbackQueued> AddMissingFallbacks(std::int64_t nowMs) override;
    std::size_t SendWaitingNow(std::int64_t nowMs) override;
    std::size_t LookAgainAtHeld(std::int64_t nowMs) override;
    std::vector<Delivery> Expire(std::int64_t nowMs) override;
    // A shared queue cannot tell the rows of a relay that died from those of
    // one that runs: the rows of relays whose lease lapsed become unknown, as
    // ReapLapsed() does.
    std::vector<Delivery> RecoverSending(std::int64_t nowMs) override;
    bool Heartbeat(const std::string& relay, std::int64_t nowMs, std::int64_t leaseMs) override;
    std::vector<Member> Members(std::int64_t nowMs) override;
    std::vector<Delivery> ReapLapsed(std::int64_t nowMs) override;
    bool TryLead() override;
    std::optional<std::int64_t> NextDue() override;
    Pruned Prune(std::int64_t beforeMs, std::int64_t keysBeforeMs, std::size_t limit) override;
    // The server's autovacuum reuses the space pruning frees: nothing to do.
    void Compact() override {}
    void ShiftTimes(std::int64_t stepMs) override;
    std::optional<Delivery> Find(std::int64_t id) override;
    std::vector<Delivery> List(const ListFilter& filter) override;
    Depth Measure() override;
    Acted Cancel(std::int64_t id, std::int64_t nowMs) override;
    Acted Resend(std::int64_t id, std::int64_t nowMs) override;
    std::vector<BucketState> Buckets() override;
    std::uint64_t WorkSeen() override;
    void WaitForWork(std::uint64_t seen, std::int64_t atMostMs) override;
    void Wake() override;

    // Commits the writer has made so far (for tests and the benchmark).
    std::uint64_t Commits();
    // For tests: runs in place of each write's COMMIT (given the connection
    // and the COMMIT's text), to break the connection around it.
    std::function<void(postgres::Connection&, const std::string&)> commitForTest;

  private:
    struct Writer;
    struct Link;
    struct Job;
    // A writer's connection and the writes waiting for its next commit.
    struct Lane {
        std::unique_ptr<Writer> writer;
        std::mutex mutex;
        std::condition_variable done;
        std::vector<Job*> jobs;
        bool committing = false;
        std::uint64_t commits = 0;
    };

    // Runs `update` (rows made due, bound to $1 = `nowMs`) in one commit and
    // wakes the senders when it changed any; how many.
    std::size_t MakeDue(const char* update, std::int64_t nowMs);
    // Runs `work` in the next commit of `lane` (the intake's, or the
    // others'). `alone`: `work` fails only with the whole transaction.
    void Write(Lane& lane, const std::function<void(Writer&)>& work, bool wakes,
               bool alone = false);
    void Write(const std::function<void(Writer&)>& work, bool wakes) { Write(main_, work, wakes); }
    // After the connection broke (`lost`) during the COMMIT of transaction
    // `txid`: whether it committed; throws QueueOutcomeUnknown when the
    // server cannot be asked within a few seconds.
    bool CommittedAfterAll(Writer& writer, const std::string& txid, const postgres::Error& lost);
    // Runs `read` on the readers' connection (made again when lost).
    template <class T>
    T Read(const std::function<T(Link&)>& read);
    Claim ClaimIn(Writer& writer, const ClaimRequest& request, bool started = true);
    void GiveBackCharge(Writer& writer, std::int64_t id);
    // Cancel() and Resend(): in one commit, row `id` found (and locked),
    // refused when `whyNot` says why, else `act` done on it.
    Acted Act(std::int64_t id, std::optional<std::string> (*whyNot)(const Delivery&),
              const std::function<void(Writer&, Acted&)>& act, bool wakes);
    // Rows sending under relays without a running lease: unknown (started)
    // or queued again (reserved); the unknown ones returned.
    std::vector<Delivery> ReapIn(Writer& writer, std::int64_t nowMs);
    void Listen();

    const std::string conninfo_;
    FloodRules rules_;

    // Connections, made again after a loss no sooner than their back-off.
    // The intake's writes commit on a connection of their own, beside the
    // senders' claims and records.
    Lane main_;
    Lane intake_;
    std::mutex readerMutex_;
    std::unique_ptr<Link> reader_;
    std::mutex leadMutex_;
    std::unique_ptr<Link> lead_;
    bool leads_ = false;

    std::mutex workMutex_;
    std::condition_variable workChanged_;
    std::uint64_t work_ = 0;
    bool stopping_ = false;
    std::thread listener_;
};

}  // namespace kalvex::relay
