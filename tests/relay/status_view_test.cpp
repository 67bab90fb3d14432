// The status page's one answer over a real SQLite queue under a clock the
// test drives: the counts by state, the held rows grouped by route and
// recipient with when they go, each route's buckets refilled to now, the
// attempts and outcome of the newest messages, the senders' health.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "json_views.h"
#include "queue/sqlite_queue.h"
#include "scratch_directory.h"
#include "status_view.h"

namespace kalvex::relay {
namespace {

constexpr std::int64_t kT0 = 1'800'000'000'000;
constexpr std::int64_t kMinute = 60'000;
const Rate kTwoAnHour{2, std::chrono::hours(1)};

NewMessage Alert(const std::string& name, const std::string& to) {
    NewMessage message;
    message.recipients = {to};
    message.text = "[FIRING:1] " + name + " db1";
    message.summary = name + " db1";
    message.route = "db";
    message.expiresInMs = 48 * 60 * kMinute;
    return message;
}

void SendAccepted(Queue& queue, std::int64_t nowMs) {
    const Claim claim = queue.ClaimSend(ClaimRequest{nowMs, "s/0", 60'000});
    ASSERT_EQ(claim.rows.size(), 1u);
    Outcome outcome;
    outcome.state = State::kAccepted;
    outcome.dueMs = nowMs + 10'000;
    outcome.gatewayId = "gw" + std::to_string(claim.rows[0].id);
    outcome.attempt = Attempt{nowMs, "send", 0, ""};
    queue.RecordSends("s/0", {SendRecord{claim.rows[0].id, outcome}}, std::nullopt);
}

TEST(StatusViewTest, ShowsTheQueueTheHeldGroupsTheBucketsAndTheNewestMessages) {
    test::ScratchDirectory scratch;
    FloodRules rules;
    rules.rateOf = [](const std::string& route) -> std::optional<Rate> {
        return route == "db" ? std::optional(kTwoAnHour) : std::nullopt;
    };
    SqliteQueue queue(scratch.Path() + "/queue.db", rules);
    RelayConfig config;
    config.minCredit = 50;
    RouteConfig db;
    db.name = "db";
    db.recipients = {"601234567", "602000000"};
    db.rate = kTwoAnHour;
    RouteConfig plain;
    plain.name = "plain";
    plain.recipients = {"603000000"};
    plain.quiet = ParseQuietHours("08:00-09:00");  // kT0 is 08:00 UTC
    config.routes = {db, plain};

    // Two go at once and empty 601234567's bucket; the next two are held
    // until it has a message again, half an hour later.
    queue.Add({Alert("DiskFull", "601234567"), Alert("DiskFull2", "601234567")}, kT0);
    SendAccepted(queue, kT0);
    SendAccepted(queue, kT0);
    queue.Add({Alert("HighLoad", "601234567"), Alert("Swap", "601234567")}, kT0);
    EXPECT_TRUE(queue.ClaimSend(ClaimRequest{kT0, "s/0", 60'000}).Empty());

    HealthStatus paused;
    paused.accountPause = "min_credit";
    std::int64_t nowMs = kT0 + 15 * kMinute;
    const auto running = std::make_shared<const RelayConfig>(config);
    const StatusSources sources{queue, [&] { return running; }, [&] { return paused; },
                                [] { return std::optional<double>(42.5); }, [&] { return nowMs; }};
    const nlohmann::json status = StatusJson(sources, 3);

    EXPECT_EQ(status["queue"]["by_state"]["held"], 2);
    EXPECT_EQ(status["queue"]["by_state"]["accepted"], 2);
    EXPECT_EQ(status["queue"]["pending"], 2);

    ASSERT_EQ(status["held"]["groups"].size(), 1u);
    const nlohmann::json& group = status["held"]["groups"][0];
    EXPECT_EQ(group["route"], "db");
    EXPECT_EQ(group["recipient"], "601234567");
    EXPECT_EQ(group["count"], 2);
    EXPECT_EQ(group["goes_at"], TimeJson(kT0 + 30 * kMinute));
    EXPECT_EQ(group["summaries"], nlohmann::json({"Swap db1", "HighLoad db1"}));
    EXPECT_TRUE(status["held"]["complete"]);

    // Refilled to now: half a message back, full 45 minutes later; a
    // recipient that has sent nothing is full; a route without a rate has
    // no buckets.
    ASSERT_EQ(status["routes"].size(), 2u);
    const nlohmann::json& dbView = status["routes"][0];
    EXPECT_EQ(dbView["rate"], "2 per 1h");
    EXPECT_EQ(dbView["quiet"], nullptr);
    EXPECT_EQ(dbView["buckets"], nlohmann::json::parse(R"([
                  {"recipient": "601234567", "tokens": 0.5, "capacity": 2,
                   "full_at": )" + TimeJson(kT0 + 60 * kMinute).dump() +
                                                       R"(},
                  {"recipient": "602000000", "tokens": 2.0, "capacity": 2, "full_at": null}])"));
    EXPECT_EQ(
        status["routes"][1]["quiet"],
        (nlohmann::json{
            {"hours", "08:00-09:00"}, {"now", true}, {"until", TimeJson(kT0 + 60 * kMinute)}}));
    EXPECT_EQ(status["routes"][1]["rate"], nullptr);
    EXPECT_EQ(status["routes"][1]["buckets"], nullptr);

    EXPECT_EQ(status["gateway"]["status"], "failing");
    EXPECT_EQ(status["gateway"]["problem"], paused.Problem());
    EXPECT_EQ(status["gateway"]["credit"], 42.5);
    EXPECT_EQ(status["gateway"]["min_credit"], 50.0);

    // The newest first, each with its attempts and what the last came to.
    ASSERT_EQ(status["messages"].size(), 3u);
    EXPECT_EQ(status["messages"][0]["state"], "held");
    EXPECT_EQ(status["messages"][0]["attempts"], 1);
    EXPECT_EQ(status["messages"][0]["outcome"], "rate 2 per 1h");
    EXPECT_EQ(status["messages"][2]["state"], "accepted");
    EXPECT_EQ(status["messages"][2]["attempts"], 1);
    EXPECT_EQ(status["messages"][2]["outcome"], nullptr);

    // Once the bucket is full again, nothing is shown as waiting for it.
    nowMs = kT0 + 2 * 60 * kMinute;
    EXPECT_EQ(StatusJson(sources, 1)["routes"][0]["buckets"][0]["full_at"], nullptr);
}

}  // namespace
}  // namespace kalvex::relay
