// The relay's queue on a real SQLite file: the states a row goes through,
// idempotency keys, what a restart finds, expiry, held rows merged, and the
// lease of report queries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "queue/sqlite_queue.h"
#include "scratch_directory.h"

namespace kalvex::relay {
namespace {

constexpr std::int64_t kT0 = 1'800'000'000'000;  // a time in ms

NewMessage Message(std::vector<std::string> to, std::string key = "",
                   std::int64_t expiresInMs = 3600'000) {
    NewMessage message;
    message.recipients = std::move(to);
    message.text = "Disk full on db1";
    message.key = std::move(key);
    message.expiresInMs = expiresInMs;
    return message;
}

// Sends each row of `claim` with one outcome, as its claimant.
Recorded Record(Queue& queue, const Claim& claim, const Outcome& outcome,
                const std::string& claimant = "s/0") {
    std::vector<SendRecord> records;
    for (const Delivery& row : claim.rows) {
        records.push_back(SendRecord{row.id, outcome});
    }
    return queue.RecordSends(claimant, records, std::nullopt);
}

Claim Take(Queue& queue, std::int64_t nowMs, const std::string& claimant = "s/0") {
    return queue.ClaimSend(ClaimRequest{nowMs, claimant, 60'000});
}

class QueueTest : public ::testing::Test {
  protected:
    std::string Path() const { return scratch_.Path() + "/queue.db"; }
    std::unique_ptr<SqliteQueue> Open(FloodRules rules = {}) const {
        return std::make_unique<SqliteQueue>(Path(), std::move(rules));
    }

    test::ScratchDirectory scratch_;
};

TEST_F(QueueTest, RowGoesFromQueuedThroughSendingToAcceptedWithItsAttempts) {
    auto queue = Open();
    const std::vector<Queued> queued =
        queue->Add({Message({"+420 601 234 567", "601234568"})}, kT0);
    ASSERT_EQ(queued.size(), 1u);
    ASSERT_EQ(queued[0].ids.size(), 2u);
    EXPECT_FALSE(queued[0].repeated);

    Claim claimed = Take(*queue, kT0);
    ASSERT_EQ(claimed.rows.size(), 1u);
    EXPECT_EQ(claimed.rows[0].id, queued[0].ids[0]);
    EXPECT_EQ(claimed.text, "Disk full on db1");
    const Delivery sending = *queue->Find(claimed.rows[0].id);
    EXPECT_EQ(sending.state, State::kSending);
    EXPECT_EQ(sending.claimedBy, "s/0");
    EXPECT_EQ(sending.claimedUntilMs, kT0 + 60'000);

    Outcome outcome;
    outcome.state = State::kAccepted;
    outcome.dueMs = kT0 + 5000;
    outcome.gatewayId = "0123456789ab";
    outcome.attempt = Attempt{kT0 + 10, "send", 0, ""};
    // Only its claimant records its outcome.
    EXPECT_EQ(Record(*queue, claimed, outcome, "s/1").lost,
              std::vector<std::int64_t>{claimed.rows[0].id});
    EXPECT_EQ(queue->Find(claimed.rows[0].id)->state, State::kSending);
    EXPECT_TRUE(Record(*queue, claimed, outcome).lost.empty());
    EXPECT_EQ(Record(*queue, claimed, outcome).lost.size(), 1u);  // once

    const Delivery row = *queue->Find(claimed.rows[0].id);
    EXPECT_EQ(row.state, State::kAccepted);
    EXPECT_EQ(row.gatewayId, "0123456789ab");
    EXPECT_EQ(row.acceptedMs, kT0 + 10);
    ASSERT_EQ(row.attempts.size(), 1u);
    EXPECT_EQ(row.attempts[0].kind, "send");

    // The second recipient is claimed next, the first is not due for a send.
    claimed = Take(*queue, kT0 + 1);
    ASSERT_EQ(claimed.rows.size(), 1u);
    EXPECT_EQ(claimed.rows[0].id, queued[0].ids[1]);
    EXPECT_TRUE(Take(*queue, kT0 + 2).Empty());

    struct stat info {};
    ASSERT_EQ(stat(Path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(QueueTest, KeyAnswersWithTheFirstIdsInOneBatchAndAcrossRestarts) {
    std::vector<std::int64_t> first;
    {
        auto queue = Open();
        const std::vector<Queued> queued =
            queue->Add({Message({"601234567"}, "api:k1"), Message({"601234567"}, "api:k1"),
                        Message({"601234567"}, "api:k2")},
                       kT0);
        first = queued[0].ids;
        EXPECT_EQ(queued[1].ids, first);
        EXPECT_TRUE(queued[1].repeated);
        EXPECT_NE(queued[2].ids, first);
    }
    auto queue = Open();
    const std::vector<Queued> again =
        queue->Add({Message({"601234999"}, "api:k1")}, kT0 + kKeyKeptMs);
    EXPECT_EQ(again[0].ids, first);
    EXPECT_TRUE(again[0].repeated);
    EXPECT_EQ(queue->Measure().Of(State::kQueued), 2);
}

TEST_F(QueueTest, RestartMarksSendingRowsUnknownAndNeverClaimsThemAgain) {
    std::int64_t id = 0;
    {
        auto queue = Open();
        queue->Add({Message({"601234567"})}, kT0);
        id = Take(*queue, kT0).rows.at(0).id;
    }
    auto queue = Open();
    const std::vector<Delivery> recovered = queue->RecoverSending(kT0 + 100);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].id, id);
    EXPECT_EQ(queue->Find(id)->state, State::kUnknown);
    EXPECT_EQ(queue->Find(id)->attempts.back().kind, "restart");
    EXPECT_TRUE(Take(*queue, kT0 + 1'000'000).Empty());
}

TEST_F(QueueTest, RowPastItsExpiryIsExpiredNotClaimed) {
    auto queue = Open();
    const std::int64_t id = queue->Add({Message({"601234567"}, "", 1000)}, kT0)[0].ids[0];
    EXPECT_TRUE(Take(*queue, kT0 + 1000).Empty());
    const std::vector<Delivery> expired = queue->Expire(kT0 + 1000);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].state, State::kQueued);  // as it was
    EXPECT_EQ(queue->Find(id)->state, State::kExpired);
    EXPECT_TRUE(queue->Expire(kT0 + 2000).empty());
}

TEST_F(QueueTest, ReportClaimLeasesTheRowUntilItsOutcomeIsRecorded) {
    auto queue = Open();
    queue->Add({Message({"601234567"})}, kT0);
    Outcome accepted;
    accepted.state = State::kAccepted;
    accepted.dueMs = kT0 + 100;
    accepted.gatewayId = "abc";
    accepted.attempt = Attempt{kT0, "send", 0, ""};
    Record(*queue, Take(*queue, kT0), accepted);

    EXPECT_TRUE(queue->ClaimReports(kT0 + 99, 60'000, 10).empty());
    ASSERT_EQ(queue->ClaimReports(kT0 + 100, 60'000, 10).size(), 1u);
    EXPECT_TRUE(queue->ClaimReports(kT0 + 200, 60'000, 10).empty());
    EXPECT_EQ(queue->ClaimReports(kT0 + 60'100, 60'000, 10).size(), 1u);
}

}  // namespace
}  // namespace kalvex::relay
