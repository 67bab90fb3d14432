// The senders' wait for work against a queue that stands in for the real
// one: a commit that lands while a sender is claiming (after the claim found
// nothing, before the sender waits) wakes it at once, not after its idle
// poll.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "queue/queue.h"
#include "senders.h"

namespace kalvex::relay {
namespace {

// A queue with nothing to send whose first claim sees a commit land while
// it runs; it counts the claims that follow.
class CommitDuringClaim : public Queue {
  public:
    std::vector<Queued> Add(const std::vector<NewMessage>&, std::int64_t) override { return {}; }
    std::optional<Queued> FindKey(const std::string&) override { return std::nullopt; }
    Claim ClaimSend(const ClaimRequest&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        if (++claims_ == 1) {
            ++work_;  // another thread's commit, as the claim's own runs
            changed_.notify_all();
        }
        changed_.notify_all();
        return {};
    }
    Recorded RecordSends(const std::string&, const std::vector<SendRecord>&,
                         const std::optional<ClaimRequest>&) override {
        return {};
    }
    // A sender's write claims as ClaimSend() does when it asks for a claim.
    Recorded Advance(const std::string&, const SenderWrite& write) override {
        if (write.next || write.reserve) {
            ClaimSend(ClaimRequest{});
        }
        return {};
    }
    std::vector<Delivery> ClaimReports(std::int64_t, std::int64_t, std::size_t) override {
        return {};
    }
    std::vector<FallbackQueued> RecordReports(const std::vector<ReportRecord>&) override {
        return {};
    }
    std::vector<FallbackQueued> AddMissingFallbacks(std::int64_t) override { return {}; }
    std::size_t SendWaitingNow(std::int64_t) override { return 0; }
    std::size_t LookAgainAtHeld(std::int64_t) override { return 0; }
    std::vector<Delivery> Expire(std::int64_t) override { return {}; }
    std::vector<Delivery> RecoverSending(std::int64_t) override { return {}; }
    bool Heartbeat(const std::string&, std::int64_t, std::int64_t) override { return true; }
    std::vector<Member> Members(std::int64_t) override { return {}; }
    std::vector<Delivery> ReapLapsed(std::int64_t) override { return {}; }
    bool TryLead() override { return true; }
    std::optional<std::int64_t> NextDue() override { return std::nullopt; }
    Pruned Prune(std::int64_t, std::int64_t, std::size_t) override { return {}; }
    void Compact() override {}
    void ShiftTimes(std::int64_t) override {}
    std::optional<Delivery> Find(std::int64_t) override { return std::nullopt; }
    std::vector<Delivery> List(const ListFilter&) override { return {}; }
    Depth Measure() override { return {}; }
    Acted Cancel(std::int64_t, std::int64_t) override { return {}; }
    Acted Resend(std::int64_t, std::int64_t) override { return {}; }
    std::vector<BucketState> Buckets() override { return {}; }
    std::uint64_t WorkSeen() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return work_;
    }
    void WaitForWork(std::uint64_t seen, std::int64_t atMostMs) override {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, std::chrono::milliseconds(atMostMs), [&] { return work_ != seen; });
    }
    void Wake() override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++work_;
        changed_.notify_all();
    }

    // Waits up to `timeout` for a second claim.
    bool ClaimedAgain(std::chrono::seconds timeout) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return claims_ >= 2; });
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::uint64_t work_ = 0;
    int claims_ = 0;
};

TEST(SendersWake, CommitDuringTheClaimWakesTheSenderBeforeItsIdlePoll) {
    CommitDuringClaim queue;
    SenderSettings settings;
    settings.workers = 1;
    settings.idlePollMs = 3600'000;  // an hour: only a wake-up claims again
    SendingHealth health(HealthSettings{}, nullptr);
    Senders senders(queue, settings, health, {}, [] { return std::int64_t{1'800'000'000'000}; });
    senders.Start();
    EXPECT_TRUE(queue.ClaimedAgain(std::chrono::seconds(60)));
    senders.Stop();
}

}  // namespace
}  // namespace kalvex::relay
