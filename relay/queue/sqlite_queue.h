// The queue in one SQLite file (WAL, full synchronisation, mode 0600) for
// one relay. Every write (the intake's batches, the senders' records and
// claims, the reports, expiry) goes through one writer: writes that arrive
// while a commit runs share the next one, each in a savepoint of its own, so
// that one that fails leaves the others' work. Reads (a message, a
// listing, the counts by state) take a connection of their own and never
// wait for a commit.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "queue/queue.h"

namespace kalvex::relay {

class SqliteQueue : public Queue {
  public:
    // Opens (or makes, mode 0600) the queue file `path`. Throws QueueError.
    explicit SqliteQueue(const std::string& path, FloodRules rules = {});
    ~SqliteQueue() override;
    SqliteQueue(const SqliteQueue&) = delete;
    SqliteQueue& operator=(const SqliteQueue&) = delete;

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
    std::vector<Delivery> Expire(std::int64_t nowMs) override;
    std::vector<Delivery> RecoverSending(std::int64_t nowMs) override;
    // One member, the relay that has the file.
    bool Heartbeat(const std::string& relay, std::int64_t nowMs, std::int64_t leaseMs) override;
    std::vector<Member> Members(std::int64_t nowMs) override;
    std::vector<Delivery> ReapLapsed(std::int64_t nowMs) override;
    bool TryLead() override { return true; }
    std::optional<std::int64_t> NextDue() override;
    Pruned Prune(std::int64_t beforeMs, std::int64_t keysBeforeMs, std::size_t limit) override;
    void Compact() override;
    void ShiftTimes(std::int64_t stepMs) override;
    std::optional<Delivery> Find(std::int64_t id) override;
    std::vector<Delivery> List(const ListFilter& filter) override;
    Depth Measure() override;
    std::uint64_t WorkSeen() override;
    void WaitForWork(std::uint64_t seen, std::int64_t atMostMs) override;
    void Wake() override;
    Acted Cancel(std::int64_t id, std::int64_t nowMs) override;
    Acted Resend(std::int64_t id, std::int64_t nowMs) override;
    std::vector<BucketState> Buckets() override;

    // Commits the writer has made so far (for tests and the benchmark).
    std::uint64_t Commits();

  private:
    struct Writer;
    struct Reader;
    // One write waiting for the shared commit.
    struct Job;

    // Runs `work` inside the next shared commit and returns once that is
    // durable; throws QueueError when `work` failed or the commit did.
    // `wakes`: the commit adds work for the senders.
    void Write(const std::function<void(Writer&)>& work, bool wakes);
    // `started` false: a reservation (SenderWrite::reserve).
    Claim ClaimIn(Writer& writer, const ClaimRequest& request, bool started = true);
    // Counts a claim under the member.
    void CountClaim(const Claim& claim);
    // Cancel() and Resend(): in one commit, row `id` found, refused when
    // `whyNot` says why, else `act` done on it.
    Acted Act(std::int64_t id, std::optional<std::string> (*whyNot)(const Delivery&),
              const std::function<void(Writer&, Acted&)>& act, bool wakes);
    // Gives back what the claim of row `id` took of the limits.
    void GiveBackCharge(Writer& writer, std::int64_t id);

    FloodRules rules_;
    std::unique_ptr<Writer> writer_;
    std::unique_ptr<Reader> reader_;

    std::mutex jobsMutex_;
    std::condition_variable jobsDone_;
    std::vector<Job*> jobs_;
    bool committing_ = false;
    std::uint64_t commits_ = 0;

    std::mutex workMutex_;
    std::condition_variable workChanged_;
    std::uint64_t work_ = 0;

    std::mutex memberMutex_;
    std::optional<Member> member_;
};

}  // namespace kalvex::relay
