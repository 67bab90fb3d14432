// The relay's queue on a real SQLite file: the states a row goes through,
// idempotency keys, what a restart finds, expiry, held rows merged, and the
// lease of report queries.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>

#include "queue.h"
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

class QueueTest : public ::testing::Test {
  protected:
    std::string Path() const { return scratch_.Path() + "/queue.db"; }
    std::unique_ptr<SqliteQueue> Open() const { return std::make_unique<SqliteQueue>(Path()); }

    test::ScratchDirectory scratch_;
};

TEST_F(QueueTest, RowGoesFromQueuedThroughSendingToAcceptedWithItsAttempts) {
    auto queue = Open();
    const std::vector<Queued> queued =
        queue->Add({Message({"+420 601 234 567", "601234568"})}, kT0);
    ASSERT_EQ(queued.size(), 1u);
    ASSERT_EQ(queued[0].ids.size(), 2u);
    EXPECT_FALSE(queued[0].repeated);

    std::vector<Delivery> claimed = queue->ClaimSend(kT0);
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(claimed[0].id, queued[0].ids[0]);
    EXPECT_EQ(claimed[0].state, State::kSending);
    EXPECT_EQ(queue->Find(claimed[0].id)->state, State::kSending);

    Outcome outcome;
    outcome.state = State::kAccepted;
    outcome.dueMs = kT0 + 5000;
    outcome.gatewayId = "0123456789ab";
    outcome.attempt = Attempt{kT0 + 10, "send", 0, ""};
    queue->Record(claimed[0].id, outcome);

    const Delivery row = *queue->Find(claimed[0].id);
    EXPECT_EQ(row.state, State::kAccepted);
    EXPECT_EQ(row.gatewayId, "0123456789ab");
    EXPECT_EQ(row.acceptedMs, kT0 + 10);
    ASSERT_EQ(row.attempts.size(), 1u);
    EXPECT_EQ(row.attempts[0].kind, "send");

    // The second recipient is claimed next, the first is not due for a send.
    claimed = queue->ClaimSend(kT0 + 1);
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(claimed[0].id, queued[0].ids[1]);
    EXPECT_TRUE(queue->ClaimSend(kT0 + 2).empty());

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
    EXPECT_EQ(queue->Measure().queued, 2);
}

TEST_F(QueueTest, RestartMarksSendingRowsUnknownAndNeverClaimsThemAgain) {
    std::int64_t id = 0;
    {
        auto queue = Open();
        queue->Add({Message({"601234567"})}, kT0);
        id = queue->ClaimSend(kT0).at(0).id;
    }
    auto queue = Open();
    const std::vector<Delivery> recovered = queue->RecoverSending(kT0 + 100);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].id, id);
    EXPECT_EQ(queue->Find(id)->state, State::kUnknown);
    EXPECT_EQ(queue->Find(id)->attempts.back().kind, "restart");
    EXPECT_TRUE(queue->ClaimSend(kT0 + 1'000'000).empty());
}

TEST_F(QueueTest, RowPastItsExpiryIsExpiredNotClaimed) {
    auto queue = Open();
    const std::int64_t id = queue->Add({Message({"601234567"}, "", 1000)}, kT0)[0].ids[0];
    EXPECT_TRUE(queue->ClaimSend(kT0 + 1000).empty());
    const std::vector<Delivery> expired = queue->Expire(kT0 + 1000);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(queue->Find(id)->state, State::kExpired);
    EXPECT_TRUE(queue->Expire(kT0 + 2000).empty());
}

TEST_F(QueueTest, HeldRowsOfOneRecipientAreClaimedWithTheNextOneDueInTheirOrder) {
    auto queue = Open();
    const std::vector<Queued> queued =
        queue->Add({Message({"601234567"}), Message({"601234999"}), Message({"601234567"})}, kT0);
    auto hold = [&](const Delivery& row, std::int64_t dueMs) {
        Outcome held;
        held.state = State::kQueued;
        held.held = true;
        held.dueMs = dueMs;
        held.attempt = Attempt{kT0, "hold", 0, "rate 5 per 10m"};
        queue->Record(row.id, held);
    };
    std::vector<Delivery> claimed = queue->ClaimSend(kT0);
    ASSERT_EQ(claimed.size(), 1u);
    hold(claimed[0], kT0 + 600);

    // The other recipient's row is not taken along; the same recipient's
    // next row brings the held one with it, oldest first.
    claimed = queue->ClaimSend(kT0);
    ASSERT_EQ(claimed.size(), 1u);
    EXPECT_EQ(claimed[0].recipient, "601234999");
    claimed = queue->ClaimSend(kT0);
    ASSERT_EQ(claimed.size(), 2u);
    EXPECT_EQ(claimed[0].id, queued[0].ids[0]);
    EXPECT_EQ(claimed[1].id, queued[2].ids[0]);
    for (const Delivery& row : claimed) {
        hold(row, kT0 + 600);
    }
    EXPECT_TRUE(queue->ClaimSend(kT0 + 599).empty());
    EXPECT_EQ(queue->ClaimSend(kT0 + 600).size(), 2u);
}

TEST_F(QueueTest, ReportClaimLeasesTheRowUntilItsOutcomeIsRecorded) {
    auto queue = Open();
    const std::int64_t id = queue->Add({Message({"601234567"})}, kT0)[0].ids[0];
    queue->ClaimSend(kT0);
    Outcome accepted;
    accepted.state = State::kAccepted;
    accepted.dueMs = kT0 + 100;
    accepted.gatewayId = "abc";
    accepted.attempt = Attempt{kT0, "send", 0, ""};
    queue->Record(id, accepted);

    EXPECT_TRUE(queue->ClaimReports(kT0 + 99, 60'000, 10).empty());
    ASSERT_EQ(queue->ClaimReports(kT0 + 100, 60'000, 10).size(), 1u);
    EXPECT_TRUE(queue->ClaimReports(kT0 + 200, 60'000, 10).empty());
    EXPECT_EQ(queue->ClaimReports(kT0 + 60'100, 60'000, 10).size(), 1u);
}

}  // namespace
}  // namespace kalvex::relay
