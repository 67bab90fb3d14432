// The relay's queue on a real SQLite file: the states a row goes through,
// idempotency keys, what a restart finds, expiry, held rows merged, and the
// lease of report queries.
#include <gtest/gtest.h>
#include <sqlite3.h>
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

// A key is given once with one body: the same fingerprint again is a
// repeat, another one a conflict that queues nothing (also in one batch).
// A key with a window answers as a repeat only within it; after it the
// request queues again, and the window starts from there.
TEST_F(QueueTest, KeyWithAnotherFingerprintIsAConflictAndAWindowedKeyQueuesAgainAfterIt) {
    auto queue = Open();
    const auto keyed = [](const std::string& fingerprint, std::int64_t windowMs = 0) {
        NewMessage message = Message({"601234567"}, "k");
        message.fingerprint = fingerprint;
        message.keyWindowMs = windowMs;
        return message;
    };
    const std::vector<Queued> batch =
        queue->Add({keyed("a"), keyed("b"), keyed("a"), keyed("")}, kT0);
    ASSERT_EQ(batch[0].ids.size(), 1u);
    EXPECT_FALSE(batch[0].repeated || batch[0].conflict);
    EXPECT_TRUE(batch[1].conflict);
    EXPECT_TRUE(batch[1].ids.empty());
    EXPECT_TRUE(batch[2].repeated);
    EXPECT_EQ(batch[2].ids, batch[0].ids);
    EXPECT_TRUE(batch[3].repeated);  // no fingerprint: compared with nothing
    EXPECT_TRUE(queue->Add({keyed("c")}, kT0 + kKeyKeptMs)[0].conflict);
    EXPECT_EQ(queue->Measure().Of(State::kQueued), 1);

    const std::int64_t window = 300'000;
    const auto at = [&](std::int64_t ms) { return queue->Add({keyed("a", window)}, ms)[0]; };
    EXPECT_TRUE(at(kT0 + 10).repeated);  // within the window of the request that queued
    const Queued reminder = at(kT0 + window);
    EXPECT_FALSE(reminder.repeated);
    EXPECT_NE(reminder.ids, batch[0].ids);
    const Queued retry = at(kT0 + 2 * window - 1);
    EXPECT_TRUE(retry.repeated);
    EXPECT_EQ(retry.ids, reminder.ids);
    EXPECT_EQ(queue->FindKey("k")->ids, reminder.ids);
    EXPECT_FALSE(at(kT0 + 2 * window).repeated);
    EXPECT_EQ(queue->Measure().Of(State::kQueued), 3);
}

// A key kept by a version without fingerprints still answers its repeats.
TEST_F(QueueTest, KeyOfAnEarlierFileIsKeptAndComparedWithNothing) {
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Path().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db,
                               "CREATE TABLE idempotency_keys (key TEXT PRIMARY KEY, "
                               "created_ms INTEGER NOT NULL, ids TEXT NOT NULL); "
                               "INSERT INTO idempotency_keys VALUES ('api:old', 1799999999000, '7,8');",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    auto queue = Open();
    NewMessage message = Message({"601234567"}, "api:old");
    message.fingerprint = "f";
    const Queued answer = queue->Add({message}, kT0)[0];
    EXPECT_TRUE(answer.repeated);
    EXPECT_EQ(answer.ids, (std::vector<std::int64_t>{7, 8}));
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
