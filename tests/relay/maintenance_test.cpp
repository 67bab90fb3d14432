// The queue's housekeeping on a real SQLite file and a real PostgreSQL
// database (but the file's size), with a clock the test
// moves: expiry, fallbacks queued once (in the commit of a report of not
// delivered, for a send that ended unknown or refused, or when no report
// came within the fallback time), final rows and old keys pruned after
// `keep`, a file that stops growing under a steady load, and waits that
// keep their length when the system clock steps.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "maintenance.h"
#include "queue_backends.h"

namespace kalvex::relay {
namespace {

constexpr std::int64_t kT0 = 1'800'000'000'000;
constexpr std::int64_t kHour = 3600'000;
constexpr std::int64_t kDay = 24 * kHour;

NewMessage Alert(const std::string& to, std::int64_t expiresInMs = kHour) {
    NewMessage message;
    message.recipients = {to};
    message.text = "NodeDown db1";
    message.route = "pager";
    message.expiresInMs = expiresInMs;
    message.fallback = "601234998";
    message.fallbackAfterMs = 10 * 60'000;
    return message;
}

// The row claimed at `nowMs` and recorded with `state`.
std::int64_t SendAs(Queue& queue, std::int64_t nowMs, State state,
                    std::vector<FallbackQueued>* fallbacks = nullptr) {
    const Claim claim = queue.ClaimSend(ClaimRequest{nowMs, "s/0", 60'000});
    EXPECT_EQ(claim.rows.size(), 1u);
    if (claim.rows.empty()) {
        return 0;
    }
    Outcome outcome;
    outcome.state = state;
    outcome.dueMs = nowMs + 10'000;
    outcome.gatewayId = state == State::kAccepted ? "0123456789ab" : "";
    outcome.attempt = Attempt{nowMs, "send", 0, ""};
    const Recorded recorded =
        queue.RecordSends("s/0", {SendRecord{claim.rows[0].id, outcome}}, std::nullopt);
    if (fallbacks != nullptr) {
        *fallbacks = recorded.fallbacks;
    }
    return claim.rows[0].id;
}

class MaintenanceTest : public BackendTest {
  protected:
    Maintenance Loop(Queue& queue, std::int64_t keepMs = 2 * kDay) {
        MaintenanceSettings settings;
        settings.keepMs = keepMs;
        settings.pruneBatch = 500;
        return Maintenance(
            queue, settings, [this](const Change& change) { changes_.push_back(change); },
            [this](const std::string& line) { lines_.push_back(line); }, [] { return kT0; });
    }
    std::size_t Fallbacks() const {
        std::size_t count = 0;
        for (const Change& change : changes_) {
            count += change.detail.rfind("fallback of #", 0) == 0 ? 1 : 0;
        }
        return count;
    }

    std::vector<Change> changes_;
    std::vector<std::string> lines_;
};
KALVEX_ON_BOTH_BACKENDS(MaintenanceTest);
// The SQLite file's own housekeeping.
class SqliteMaintenanceTest : public MaintenanceTest {};
INSTANTIATE_TEST_SUITE_P(Backends, SqliteMaintenanceTest, ::testing::Values(Backend::kSqlite),
                         BackendName);

TEST_P(MaintenanceTest, FallbackGoesOnceForEveryEndWithoutDelivery) {
    const std::unique_ptr<Queue> opened = Open();
    Queue& queue = *opened;
    Maintenance loop = Loop(queue);
    // Unknown and refused: in the commit that records the send.
    for (const State state : {State::kUnknown, State::kRefused}) {
        queue.Add({Alert("601234567")}, kT0);
        std::vector<FallbackQueued> fallbacks;
        const std::int64_t id = SendAs(queue, kT0, state, &fallbacks);
        ASSERT_EQ(fallbacks.size(), 1u) << StateWord(state);
        EXPECT_EQ(fallbacks[0].of, id);
        EXPECT_EQ(queue.Find(id)->fallbackId, fallbacks[0].id);
        EXPECT_EQ(queue.Find(fallbacks[0].id)->recipient, "601234998");
        // The fallback's own send: it has no fallback of its own.
        EXPECT_NE(SendAs(queue, kT0, State::kUnknown, &fallbacks), 0);
        EXPECT_TRUE(fallbacks.empty());
    }
    // Not delivered: in the commit of the report.
    queue.Add({Alert("601234567")}, kT0);
    const std::int64_t reported = SendAs(queue, kT0, State::kAccepted);
    Outcome notDelivered;
    notDelivered.state = State::kNotDelivered;
    notDelivered.attempt = Attempt{kT0 + 1000, "report", 0, "not delivered"};
    const std::vector<FallbackQueued> fromReport = queue.RecordReport(reported, notDelivered);
    ASSERT_EQ(fromReport.size(), 1u);
    EXPECT_EQ(fromReport[0].of, reported);
    EXPECT_NE(SendAs(queue, kT0 + 2000, State::kAccepted), 0);
    // No report within the fallback time: the maintenance's, once.
    queue.Add({Alert("601234567")}, kT0);
    const std::int64_t silent = SendAs(queue, kT0, State::kAccepted);
    loop.RunOnce(kT0 + 9 * 60'000);
    EXPECT_EQ(Fallbacks(), 0u);
    loop.RunOnce(kT0 + 10 * 60'000);
    ASSERT_EQ(Fallbacks(), 1u);
    EXPECT_NE(queue.Find(silent)->fallbackId, 0);
    loop.RunOnce(kT0 + 11 * 60'000);
    EXPECT_EQ(Fallbacks(), 1u);
    // A delivered message has none, whatever its age.
    queue.Add({Alert("601234567")}, kT0);
    const std::int64_t delivered = SendAs(queue, kT0 + 11 * 60'000, State::kAccepted);
    Outcome ok;
    ok.state = State::kDelivered;
    ok.attempt = Attempt{kT0, "report", 0, ""};
    EXPECT_TRUE(queue.RecordReport(delivered, ok).empty());
    loop.RunOnce(kT0 + kDay);
    EXPECT_EQ(Fallbacks(), 1u);
    EXPECT_EQ(queue.Find(delivered)->fallbackId, 0);
}

// A route's opt-in second try: once, marked, to the fallback or else to
// the same recipient; without it a route with no fallback never sends twice.
TEST_P(MaintenanceTest, SecondTryGoesOnceMarkedToTheFallbackOrTheSameRecipient) {
    const std::unique_ptr<Queue> opened = Open();
    Queue& queue = *opened;
    Maintenance loop = Loop(queue);
    struct Case {
        bool resend;
        std::string fallback;
        std::string secondTo;  // "": none
        std::string secondText;
    };
    const Case cases[] = {
        {true, "", "601234567", "2nd try: NodeDown db1"},
        {true, "601234998", "601234998", "2nd try: NodeDown db1"},
        {false, "601234998", "601234998", "NodeDown db1"},
        {false, "", "", ""},
    };
    std::int64_t now = kT0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.resend ? "resend" : "no resend") + " fallback " + c.fallback);
        NewMessage message = Alert("601234567");
        message.fallback = c.fallback;
        message.resendUnconfirmed = c.resend;
        queue.Add({message}, now);
        // No report within the fallback time.
        const std::int64_t silent = SendAs(queue, now, State::kAccepted);
        const std::size_t before = Fallbacks();
        loop.RunOnce(now + 10 * 60'000);
        const std::int64_t second = queue.Find(silent)->fallbackId;
        if (c.secondTo.empty()) {
            EXPECT_EQ(second, 0);
            EXPECT_EQ(Fallbacks(), before);
        } else {
            ASSERT_NE(second, 0);
            EXPECT_EQ(queue.Find(second)->recipient, c.secondTo);
            EXPECT_EQ(queue.Find(second)->text, c.secondText);
            // The second try ends unknown too: nothing goes a third time.
            std::vector<FallbackQueued> third;
            EXPECT_EQ(SendAs(queue, now + 10 * 60'000, State::kUnknown, &third), second);
            EXPECT_TRUE(third.empty());
            loop.RunOnce(now + kDay);
            EXPECT_EQ(Fallbacks(), before + 1);
        }
        now += 2 * kDay;
    }
}

TEST_P(MaintenanceTest, EndedRowsAndOldKeysArePrunedAfterKeepAndPendingOnesNever) {
    const std::unique_ptr<Queue> opened = Open();
    Queue& queue = *opened;
    Maintenance loop = Loop(queue);
    NewMessage keyed = Alert("601234560", 1000);
    keyed.key = "nightly-1";
    keyed.fallback.clear();
    queue.Add({keyed}, kT0);
    NewMessage waiting = Alert("601234561", 7 * kDay);
    waiting.fallback.clear();
    const std::int64_t pending = queue.Add({waiting}, kT0)[0].ids[0];
    loop.RunOnce(kT0 + 2000);  // the first expires
    ASSERT_EQ(queue.Measure().Of(State::kExpired), 1);
    loop.RunOnce(kT0 + 2 * kDay - 1);
    EXPECT_EQ(queue.Measure().Of(State::kExpired), 1) << "kept for `keep`";
    EXPECT_TRUE(queue.FindKey("nightly-1"));
    loop.RunOnce(kT0 + 2 * kDay + 1, true);
    EXPECT_EQ(queue.Measure().Of(State::kExpired), 0);
    EXPECT_TRUE(queue.Find(pending)) << "a queued row is never pruned";
    EXPECT_FALSE(queue.FindKey("nightly-1"));
    ASSERT_FALSE(lines_.empty());
    EXPECT_NE(lines_.back().find("idempotency key"), std::string::npos);
}

std::int64_t FileSize(const std::string& path) {
    struct stat facts {};
    return ::stat(path.c_str(), &facts) == 0 ? facts.st_size : -1;
}

// Rounds of 1,500 messages a day that end (expire) and are pruned two days
// later: the file stops growing.
TEST_P(SqliteMaintenanceTest, FileStopsGrowingUnderASteadyLoad) {
    const std::unique_ptr<Queue> opened = Open();
    Queue& queue = *opened;
    Maintenance loop = Loop(queue);
    const std::string text(300, 'x');
    std::vector<std::int64_t> sizes;
    for (int round = 0; round < 8; ++round) {
        const std::int64_t start = kT0 + round * kDay;
        std::vector<NewMessage> batch;
        for (int i = 0; i < 1500; ++i) {
            NewMessage message = Alert("60123" + std::to_string(4000 + i), 1000);
            message.text = text;
            message.fallback.clear();
            batch.push_back(std::move(message));
        }
        queue.Add(batch, start);
        loop.RunOnce(start + 2000, true);
        sizes.push_back(FileSize(Path()));
    }
    // The first rounds fill the file; after that pruning frees what the
    // next round needs (the write-ahead log is bounded by journal_size_limit).
    EXPECT_LE(sizes[7] - sizes[3], sizes[3] / 4) << sizes[3] << " -> " << sizes[7];
    EXPECT_GE(queue.Measure().Of(State::kExpired), 1500);
    EXPECT_LE(queue.Measure().Of(State::kExpired), 3000);
}

// The system clock steps back an hour, then forward two: a message waiting
// ten seconds for its next try still waits ten seconds, and one that
// expires in an hour is not expired by the step forward.
TEST_P(MaintenanceTest, ClockStepsKeepEveryWaitItsLength) {
    std::int64_t wall = kT0;
    std::int64_t steady = 5'000;
    RelayClock clock([&] { return wall; }, [&] { return steady; });
    const std::unique_ptr<Queue> opened = Open();
    Queue& queue = *opened;
    Maintenance loop = Loop(queue);
    std::vector<std::int64_t> steps;
    loop.WatchClock(clock, [&](std::int64_t step) { steps.push_back(step); });
    NewMessage message = Alert("601234567", kHour);
    message.fallback.clear();
    const std::int64_t id = queue.Add({message}, clock.NowMs())[0].ids[0];
    Claim claim = queue.ClaimSend(ClaimRequest{clock.NowMs(), "s/0", 60'000});
    ASSERT_EQ(claim.rows.size(), 1u);
    Outcome notSent;
    notSent.state = State::kQueued;
    notSent.dueMs = clock.NowMs() + 10'000;
    notSent.attempt = Attempt{clock.NowMs(), "send", 1, "no connection"};
    queue.RecordSends("s/0", {SendRecord{id, notSent}}, std::nullopt);

    steady += 1'000;
    wall += 1'000 - kHour;  // a second later, and a step back
    EXPECT_EQ(clock.NowMs(), kT0 + 1'000) << "the relay's clock does not jump by itself";
    loop.CheckClock();
    EXPECT_EQ(steps, (std::vector<std::int64_t>{-kHour}));
    EXPECT_EQ(clock.NowMs(), wall) << "it follows the system clock once the times moved";
    EXPECT_TRUE(queue.ClaimSend(ClaimRequest{clock.NowMs() + 8'000, "s/0", 60'000}).Empty());
    EXPECT_EQ(queue.NextDue(), clock.NowMs() + 9'000);

    wall += 2 * kHour;  // a step forward, past the expiry
    loop.CheckClock();
    loop.RunOnce(clock.NowMs());
    EXPECT_EQ(queue.Find(id)->state, State::kQueued) << "expired by a step of the clock";
    EXPECT_EQ(queue.NextDue(), clock.NowMs() + 9'000);
    loop.CheckClock();
    EXPECT_EQ(steps.size(), 2u) << "a step is seen once";
}

}  // namespace
}  // namespace kalvex::relay
