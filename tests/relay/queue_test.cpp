// The relay's queue on a real SQLite file and on a real PostgreSQL
// database, under a clock the test drives:
// the states a row goes through, idempotency keys, what a restart finds,
// expiry, flood control decided inside the claim (held rows, buckets per
// route and recipient, the daily cap, what a send that did not go out gives
// back, all kept across a reopen), the counts by state, the writer's shared
// commits and the wake-ups.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "queue_backends.h"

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

constexpr std::int64_t kHour = 3600'000;

NewMessage Alert(const std::string& name, const std::string& to = "601234567",
                 const std::string& route = "ops") {
    NewMessage message = Message({to});
    message.text = "[FIRING:1] " + name + " db1";
    message.summary = name + " db1";
    message.route = route;
    message.expiresInMs = 48 * kHour;
    return message;
}

Outcome SendOutcome(State state, std::int64_t atMs) {
    Outcome outcome;
    outcome.state = state;
    outcome.dueMs = atMs + (state == State::kAccepted ? 10'000 : 1);
    outcome.gatewayId = state == State::kAccepted ? "gw" + std::to_string(atMs) : "";
    outcome.attempt = Attempt{atMs, "send", 0, ""};
    return outcome;
}

std::size_t AttemptsOf(Queue& queue, std::int64_t id, const std::string& kind) {
    std::size_t count = 0;
    const Delivery row = *queue.Find(id);
    for (const Attempt& attempt : row.attempts) {
        count += attempt.kind == kind ? 1 : 0;
    }
    return count;
}

// Route "ops" at 1 per hour, route "db" at 2 per hour, the message API
// (route "") without a rate.
FloodRules Rules(std::size_t dailyCap = 0) {
    FloodRules rules;
    rules.rateOf = [](const std::string& route) -> std::optional<Rate> {
        if (route == "ops") {
            return Rate{1, std::chrono::hours(1)};
        }
        if (route == "db") {
            return Rate{2, std::chrono::hours(1)};
        }
        return std::nullopt;
    };
    rules.limits.dailyCap = dailyCap;
    return rules;
}

// Every behaviour below holds on both backends.
class QueueTest : public BackendTest {};
KALVEX_ON_BOTH_BACKENDS(QueueTest);

// Files that earlier versions of the SQLite queue left.
class SqliteFileTest : public ::testing::Test {
  protected:
    std::string Path() const { return scratch_.Path() + "/queue.db"; }
    std::unique_ptr<SqliteQueue> Open(FloodRules rules = {}) const {
        return std::make_unique<SqliteQueue>(Path(), std::move(rules));
    }

    test::ScratchDirectory scratch_;
};

TEST_P(QueueTest, RowGoesFromQueuedThroughSendingToAcceptedWithItsAttempts) {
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

    if (GetParam() == Backend::kSqlite) {
        struct stat info {};
        ASSERT_EQ(stat(Path().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 0777, 0600u);
    }
}

TEST_P(QueueTest, KeyAnswersWithTheFirstIdsInOneBatchAndAcrossRestarts) {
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
TEST_P(QueueTest, KeyWithAnotherFingerprintIsAConflictAndAWindowedKeyQueuesAgainAfterIt) {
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
TEST_F(SqliteFileTest, KeyOfAnEarlierFileIsKeptAndComparedWithNothing) {
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Path().c_str(), &db), SQLITE_OK);
        ASSERT_EQ(
            sqlite3_exec(db,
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

TEST_P(QueueTest, RestartMarksSendingRowsUnknownAndNeverClaimsThemAgain) {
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

TEST_P(QueueTest, RowPastItsExpiryIsExpiredNotClaimed) {
    auto queue = Open();
    const std::int64_t id = queue->Add({Message({"601234567"}, "", 1000)}, kT0)[0].ids[0];
    EXPECT_TRUE(Take(*queue, kT0 + 1000).Empty());
    const std::vector<Delivery> expired = queue->Expire(kT0 + 1000);
    ASSERT_EQ(expired.size(), 1u);
    EXPECT_EQ(expired[0].state, State::kQueued);  // as it was
    EXPECT_EQ(queue->Find(id)->state, State::kExpired);
    EXPECT_TRUE(queue->Expire(kT0 + 2000).empty());
}

TEST_P(QueueTest, ReportClaimLeasesTheRowUntilItsOutcomeIsRecorded) {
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

// Held rows are never sending and never looked at again until their
// bucket allows; then they go as one SMS, once; another route and the
// message API to the same number have buckets of their own and are never
// merged with them.
TEST_P(QueueTest, FloodControlDecidesInsideTheClaimPerRouteAndRecipient) {
    auto queue = Open(Rules());
    const std::vector<Queued> queued =
        queue->Add({Alert("NodeDown"), Alert("DiskFull"), Alert("LoadHigh"),
                    Alert("Backup", "601234567", "db"), Message({"601234567"})},
                   kT0);
    const std::int64_t nodeDown = queued[0].ids[0], diskFull = queued[1].ids[0],
                       loadHigh = queued[2].ids[0], backup = queued[3].ids[0],
                       api = queued[4].ids[0];
    Claim first = Take(*queue, kT0);
    ASSERT_EQ(first.rows.size(), 1u);
    EXPECT_EQ(first.rows[0].id, nodeDown);
    EXPECT_EQ(first.text, "[FIRING:1] NodeDown db1");
    Record(*queue, first, SendOutcome(State::kAccepted, kT0));

    // The next two of "ops" are held in the claim that then finds the
    // other route's alert; the API message after it, each with its own text.
    Claim second = Take(*queue, kT0);
    ASSERT_EQ(second.rows.size(), 1u);
    EXPECT_EQ(second.rows[0].id, backup);
    ASSERT_EQ(second.holds.size(), 2u);
    EXPECT_EQ(second.holds[0].id, diskFull);
    EXPECT_EQ(second.holds[0].why, "rate 1 per 1h");
    EXPECT_EQ(second.holds[0].untilMs, kT0 + kHour);
    Claim third = Take(*queue, kT0);
    ASSERT_EQ(third.rows.size(), 1u);
    EXPECT_EQ(third.rows[0].id, api);
    EXPECT_EQ(third.text, "Disk full on db1");
    Record(*queue, second, SendOutcome(State::kAccepted, kT0));
    Record(*queue, third, SendOutcome(State::kAccepted, kT0));
    EXPECT_EQ(queue->Find(diskFull)->state, State::kHeld);

    // Nothing more is claimed, held again or written for them until then.
    const std::uint64_t commits = Commits(*queue);
    for (std::int64_t at = kT0 + 1000; at < kT0 + kHour; at += kHour / 4) {
        const Claim none = Take(*queue, at);
        EXPECT_TRUE(none.Empty());
        EXPECT_TRUE(none.holds.empty());
    }
    EXPECT_EQ(Commits(*queue), commits + 4);
    EXPECT_EQ(AttemptsOf(*queue, diskFull, "hold"), 1u);
    // A new alert is held alone, in one statement's worth of work.
    const std::int64_t swapFull = queue->Add({Alert("SwapFull")}, kT0 + 2000)[0].ids[0];
    const Claim one = Take(*queue, kT0 + 2000);
    ASSERT_EQ(one.holds.size(), 1u);
    EXPECT_EQ(one.holds[0].id, swapFull);
    EXPECT_EQ(AttemptsOf(*queue, diskFull, "hold"), 1u);

    // When the bucket allows, the held ones go as one SMS.
    EXPECT_TRUE(Take(*queue, kT0 + kHour - 1).Empty());
    Claim merged = Take(*queue, kT0 + kHour);
    ASSERT_EQ(merged.rows.size(), 3u);
    EXPECT_EQ(merged.text, "+3: DiskFull db1, LoadHigh db1, SwapFull db1");
    EXPECT_EQ(merged.rows[0].id, diskFull);
    EXPECT_EQ(merged.rows[2].mergedInto, diskFull);
    EXPECT_EQ(merged.before[0], State::kHeld);
    EXPECT_EQ(queue->Find(swapFull)->state, State::kSending);
    // Not sent: they wait together and go merged again, the token back.
    Record(*queue, merged, SendOutcome(State::kQueued, kT0 + kHour));
    EXPECT_EQ(queue->Find(swapFull)->state, State::kHeld);
    merged = Take(*queue, kT0 + kHour + 1);
    ASSERT_EQ(merged.rows.size(), 3u);
    EXPECT_EQ(merged.text, "+3: DiskFull db1, LoadHigh db1, SwapFull db1");
    Record(*queue, merged, SendOutcome(State::kAccepted, kT0 + kHour));
    EXPECT_TRUE(Take(*queue, kT0 + 2 * kHour).Empty());

    // The merged SMS is asked for its report once; its report is theirs.
    const std::vector<Delivery> reports = queue->ClaimReports(kT0 + 3 * kHour, 60'000, 10);
    std::vector<std::int64_t> asked;
    for (const Delivery& row : reports) {
        asked.push_back(row.id);
    }
    EXPECT_EQ(asked, (std::vector<std::int64_t>{nodeDown, backup, api, diskFull}));
    Outcome delivered;
    delivered.state = State::kDelivered;
    delivered.report = "delivered 20261225180000";
    delivered.attempt = Attempt{kT0 + 3 * kHour, "report", 0, ""};
    queue->RecordReport(diskFull, delivered);
    EXPECT_EQ(queue->Find(loadHigh)->state, State::kDelivered);
    EXPECT_EQ(queue->Find(swapFull)->report, "delivered 20261225180000");
}

// A try that did not go out charges nothing; what went out is counted the
// same after a reopen, and the buckets are kept with the queue.
TEST_P(QueueTest, OnlySendsThatWentOutChargeTheBucketAndTheCapAcrossAReopen) {
    {
        auto queue = Open(Rules(2));
        const std::int64_t alert = queue->Add({Alert("NodeDown")}, kT0)[0].ids[0];
        for (int i = 0; i < 4; ++i) {
            const Claim claim = Take(*queue, kT0 + i);
            ASSERT_EQ(claim.rows.size(), 1u) << "try " << i;
            Record(*queue, claim, SendOutcome(State::kQueued, kT0 + i));
        }
        Record(*queue, Take(*queue, kT0 + 4), SendOutcome(State::kAccepted, kT0 + 4));
        EXPECT_EQ(queue->Find(alert)->state, State::kAccepted);
        // A refusal sent nothing either.
        queue->Add({Message({"601234999"})}, kT0 + 5);
        Record(*queue, Take(*queue, kT0 + 5), SendOutcome(State::kRefused, kT0 + 5));
        queue->Add({Message({"601234999"})}, kT0 + 6);
        const Claim unknown = Take(*queue, kT0 + 6);
        ASSERT_EQ(unknown.rows.size(), 1u);
        Record(*queue, unknown, SendOutcome(State::kUnknown, kT0 + 6));
    }
    // Two went out (accepted, unknown): the cap of 2 holds the next, and
    // the "ops" bucket is still empty, after a reopen as before it.
    auto queue = Open(Rules(2));
    const std::vector<Queued> queued =
        queue->Add({Message({"601234998"}, "", 48 * kHour), Alert("DiskFull")}, kT0 + 10);
    const Claim capped = Take(*queue, kT0 + 10);
    EXPECT_TRUE(capped.Empty());
    ASSERT_EQ(capped.holds.size(), 2u);
    EXPECT_EQ(capped.holds[0].why, "daily cap 2");
    EXPECT_EQ(capped.holds[0].untilMs, kT0 + 4 + 24 * kHour);
    const Claim freed = Take(*queue, kT0 + 4 + 24 * kHour);
    ASSERT_EQ(freed.rows.size(), 1u);
    EXPECT_EQ(freed.rows[0].id, queued[0].ids[0]);
    EXPECT_EQ(queue->Find(queued[1].ids[0])->state, State::kHeld);
}

// Quiet hours: rows queued held wait for their end, keep their whole life
// after it, and go then as one merged text per route and recipient; a row
// of a route without quiet hours goes at once.
TEST_P(QueueTest, RowsQueuedHeldGoMergedWhenTheirQuietHoursEnd) {
    auto queue = Open(Rules());
    const std::int64_t end = kT0 + 9 * kHour;
    std::vector<std::int64_t> held;
    for (const char* name : {"A", "B", "C"}) {
        NewMessage message = Alert(name, "601234567", "night");
        message.expiresInMs = kHour;
        message.heldUntilMs = end;
        message.holdWhy = "quiet 22:00-07:00";
        held.push_back(queue->Add({message}, kT0).at(0).ids.at(0));
    }
    // Held for the night, they wait from its end.
    EXPECT_EQ(queue->Measure().oldestPendingMs, end);
    EXPECT_EQ(queue->Measure().Of(State::kHeld), 3);
    queue->Add({Alert("D", "601234567", "db")}, kT0);
    EXPECT_EQ(queue->Measure().oldestPendingMs, kT0);
    const Delivery first = *queue->Find(held[0]);
    EXPECT_EQ(first.state, State::kHeld);
    EXPECT_EQ(first.dueMs, end);
    ASSERT_EQ(first.attempts.size(), 1u);
    EXPECT_EQ(first.attempts[0].kind, "hold");
    EXPECT_EQ(first.attempts[0].error, "quiet 22:00-07:00");
    EXPECT_EQ(queue->NextDue(), kT0);
    const Claim now = Take(*queue, kT0);
    ASSERT_EQ(now.rows.size(), 1u);
    EXPECT_EQ(now.rows[0].route, "db");
    // A reload looks again at what flood control holds, never at the night's.
    EXPECT_EQ(queue->LookAgainAtHeld(kT0 + kHour), 0u);
    EXPECT_TRUE(Take(*queue, end - 1).Empty());
    EXPECT_TRUE(queue->Expire(end - 1).empty());
    EXPECT_EQ(queue->NextDue(), end);
    const Claim digest = Take(*queue, end);
    ASSERT_EQ(digest.rows.size(), 3u);
    EXPECT_EQ(digest.rows[0].id, held[0]);
    EXPECT_EQ(digest.text, "+3: A db1, B db1, C db1");

    // A row flood control held before quiet hours, due within them, goes
    // alone: what is held for their end waits for it.
    queue->Add({Alert("E")}, end);
    queue->Add({Alert("F")}, end);
    EXPECT_EQ(Take(*queue, end).rows.size(), 1u);
    EXPECT_EQ(Take(*queue, end).holds.size(), 1u);  // until end + 1 h
    EXPECT_EQ(queue->LookAgainAtHeld(end + 60'000), 1u);
    NewMessage quiet = Alert("G");
    quiet.heldUntilMs = end + 9 * kHour;
    const std::int64_t g = queue->Add({quiet}, end + 30 * 60'000).at(0).ids.at(0);
    const Claim alone = Take(*queue, end + kHour);
    ASSERT_EQ(alone.rows.size(), 1u);
    EXPECT_EQ(alone.text, "[FIRING:1] F db1");
    EXPECT_EQ(queue->Find(g)->state, State::kHeld);
    const Claim later = Take(*queue, end + 9 * kHour);
    ASSERT_EQ(later.rows.size(), 1u);
    EXPECT_EQ(later.rows[0].id, g);
}

TEST_P(QueueTest, RestartMarksOnlySendingRowsUnknownAndHeldRowsStayHeld) {
    std::int64_t sent = 0;
    std::vector<std::int64_t> held;
    {
        auto queue = Open(Rules());
        for (const char* name : {"A", "B", "C", "D"}) {
            queue->Add({Alert(name)}, kT0);
        }
        const Claim claim = Take(*queue, kT0);
        sent = claim.rows.at(0).id;
        for (const Hold& hold : Take(*queue, kT0).holds) {
            held.push_back(hold.id);
        }
    }
    ASSERT_EQ(held.size(), 3u);
    auto queue = Open(Rules());
    const std::vector<Delivery> recovered = queue->RecoverSending(kT0 + 10);
    ASSERT_EQ(recovered.size(), 1u);
    EXPECT_EQ(recovered[0].id, sent);
    EXPECT_EQ(recovered[0].state, State::kSending);  // as it was
    for (const std::int64_t id : held) {
        EXPECT_EQ(queue->Find(id)->state, State::kHeld);
    }
    // The charge of the send that may have gone out stays.
    EXPECT_TRUE(Take(*queue, kT0 + kHour - 1).Empty());
    EXPECT_EQ(Take(*queue, kT0 + kHour).rows.size(), 3u);
}

TEST_P(QueueTest, CountsByStateFollowEveryChangeAndTheOldestPendingCountsSending) {
    {
        auto queue = Open(Rules());
        queue->Add({Message({"601234567", "601234568"}, "", 1000)}, kT0);
        queue->Add({Alert("A"), Alert("B")}, kT0 + 10);
        Take(*queue, kT0 + 10);                              // the first API row sending
        Take(*queue, kT0 + 10);                              // the second sending
        Take(*queue, kT0 + 10);                              // alert A sending
        EXPECT_EQ(Take(*queue, kT0 + 10).holds.size(), 1u);  // alert B held
        const Depth depth = queue->Measure();
        EXPECT_EQ(depth.Of(State::kSending), 3);
        EXPECT_EQ(depth.Of(State::kHeld), 1);
        EXPECT_EQ(depth.Of(State::kQueued), 0);
        EXPECT_EQ(depth.pending, 4);
        EXPECT_EQ(depth.oldestPendingMs, kT0);
    }
    auto queue = Open(Rules());
    queue->RecoverSending(kT0 + 20);
    queue->Add({Alert("C")}, kT0 + 30);
    Take(*queue, kT0 + 30);  // held
    const Depth depth = queue->Measure();
    EXPECT_EQ(depth.Of(State::kUnknown), 3);
    EXPECT_EQ(depth.Of(State::kHeld), 2);
    EXPECT_EQ(depth.Of(State::kSending), 0);
    EXPECT_EQ(depth.pending, 2);
    EXPECT_EQ(depth.oldestPendingMs, kT0 + 10);
    // Listings by each filter.
    EXPECT_EQ(queue->List(ListFilter{State::kUnknown, "", 10}).size(), 3u);
    EXPECT_EQ(queue->List(ListFilter{State::kUnknown, "601234568", 10}).size(), 1u);
    EXPECT_EQ(queue->List(ListFilter{std::nullopt, "601234568", 10}).size(), 1u);
    EXPECT_EQ(queue->List(ListFilter{std::nullopt, "", 2}).size(), 2u);
}

// Writes from many threads share commits; a commit wakes a sender that read
// the count before it, however late it then waits.
TEST_P(QueueTest, WritesShareCommitsAndACommitWakesAWaitThatBeganAfterIt) {
    auto queue = Open();
    const std::uint64_t seen = queue->WorkSeen();
    const std::uint64_t before = Commits(*queue);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 25; ++i) {
                queue->Add({Message({"601234567"})}, kT0);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(queue->Measure().Of(State::kQueued), 200);
    EXPECT_LT(Commits(*queue) - before, 200u);
    RecordProperty("commits", static_cast<int>(Commits(*queue) - before));

    const auto start = std::chrono::steady_clock::now();
    queue->WaitForWork(seen, 120'000);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// A queue file of the version before: its rows (one held by the flood
// control of then, which kept that in memory) keep their states, the counts
// are made once, the sends of its last day count under the cap, and its
// rows get the key their number is listed by.
TEST_F(SqliteFileTest, FileOfTheVersionBeforeOpensWithItsRowsCountedAndItsSendsUnderTheCap) {
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(Path().c_str(), &db), SQLITE_OK);
        const std::string now =
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count());
        const std::string sql =
            "CREATE TABLE deliveries (id INTEGER PRIMARY KEY, recipient TEXT NOT NULL, "
            "text TEXT NOT NULL, summary TEXT NOT NULL, route TEXT NOT NULL, state TEXT NOT NULL, "
            "created_ms INTEGER NOT NULL, expires_ms INTEGER NOT NULL, due_ms INTEGER NOT NULL, "
            "tries INTEGER NOT NULL DEFAULT 0, held INTEGER NOT NULL DEFAULT 0, "
            "gateway_id TEXT NOT NULL DEFAULT '', accepted_ms INTEGER NOT NULL DEFAULT 0, "
            "report TEXT NOT NULL DEFAULT '', fallback TEXT NOT NULL, "
            "fallback_after_ms INTEGER NOT NULL, fallback_of INTEGER NOT NULL DEFAULT 0, "
            "fallback_id INTEGER NOT NULL DEFAULT 0);"
            "CREATE INDEX deliveries_due ON deliveries (state, due_ms);"
            "CREATE TABLE attempts (delivery INTEGER NOT NULL, at_ms INTEGER NOT NULL, "
            "kind TEXT NOT NULL, code INTEGER NOT NULL, error TEXT NOT NULL);"
            "CREATE TABLE idempotency_keys (key TEXT PRIMARY KEY, created_ms INTEGER NOT NULL, "
            "ids TEXT NOT NULL);"
            "INSERT INTO deliveries (recipient, text, summary, route, state, created_ms, "
            "expires_ms, due_ms, gateway_id, accepted_ms, fallback, fallback_after_ms, held) "
            "VALUES ('601234567', 'a', '', '', 'delivered', " +
            now + ", " + now + " + 3600000, " + now + ", 'g1', " + now +
            ", '', 0, 0), ('601234567', 'b', '', '', 'queued', " + now + ", " + now +
            " + 3600000, " + now + ", '', 0, '', 0, 1);";
        ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }
    auto queue = Open(Rules(1));
    const Depth depth = queue->Measure();
    EXPECT_EQ(depth.Of(State::kDelivered), 1);
    EXPECT_EQ(depth.Of(State::kQueued), 1);
    // Its rows are found by any written form of their number.
    ListFilter byNumber;
    byNumber.recipient = "+420 601 234 567";
    EXPECT_EQ(queue->List(byNumber).size(), 2u);
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    const Claim capped = Take(*queue, now);
    EXPECT_TRUE(capped.Empty());
    ASSERT_EQ(capped.holds.size(), 1u);
    EXPECT_EQ(capped.holds[0].why, "daily cap 1");
}

}  // namespace
}  // namespace kalvex::relay
