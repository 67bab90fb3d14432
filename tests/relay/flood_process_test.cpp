// kalvex-smsd's flood control as a process against the sandbox, where it
// meets the other parts: kill -9 with a route's rate, sends that did not go
// out under a rate and the daily cap, a message of the API beside a held
// alert route, a flood of alerts to one number, and the metrics of rows
// sending and marked unknown at a start.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "relay_harness.h"
#include "scratch_directory.h"

namespace kalvex::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::vector<std::string> kSandboxArgs{"--delivery-delay-ms", "300", "--quiet", "--credit",
                                            "100000"};
const std::string kOps = "[route ops]\nrecipients = 601234567\nrate = 1 per 1h\n";

HttpAnswer Alert(Relay& relay, const std::string& name) {
    return Http("POST", relay.Url("/alertmanager/ops"), FiringNotification(name).dump());
}

std::size_t Count(const Relay& relay, const std::string& state) {
    const json list = Http("GET", relay.Url("/api/v1/messages?limit=1000&state=" + state)).Json();
    return list.is_object() && list["messages"].is_array() ? list["messages"].size() : 0;
}

std::size_t Attempts(Relay& relay, std::int64_t id, const std::string& kind) {
    std::size_t count = 0;
    const json row = relay.Message(id);
    if (row.is_object()) {
        for (const json& attempt : row["attempts"]) {
            count += attempt["kind"] == kind ? 1 : 0;
        }
    }
    return count;
}

// kill -9 at random moments while alerts over the route's rate come in:
// a held alert is never claimed for a send, so after every crash the rows
// marked unknown are at most the exchanges under way (4 senders), the
// limit is not reset by the restarts, and nothing reaches the gateway twice.
TEST(RelayFloodTest, KillNineUnderARouteRateLeavesHeldAlertsHeldAndUnknownAtMostTheSenders) {
    constexpr int kRounds = 3;
    constexpr int kPerRound = 60;
    Sandbox sandbox(0, kSandboxArgs);
    ScratchDirectory scratch;
    Relay relay(RelaySetup{scratch.Path(), sandbox.Port(), sandbox.CaFile(), kOps, {}});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    std::mt19937 random(std::random_device{}());
    std::set<std::int64_t> accepted;
    for (int round = 0; round < kRounds; ++round) {
        std::mutex mutex;
        std::atomic<int> next{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < 3; ++c) {
            clients.emplace_back([&, round] {
                for (int i = next++; i < kPerRound; i = next++) {
                    const HttpAnswer answer =
                        Alert(relay, "Flood" + std::to_string(round) + "x" + std::to_string(i));
                    std::lock_guard<std::mutex> lock(mutex);
                    for (const std::int64_t id : Ids(answer)) {
                        accepted.insert(id);
                    }
                }
            });
        }
        std::this_thread::sleep_for(
            milliseconds(std::uniform_int_distribution<int>(30, 200)(random)));
        relay.Kill();
        for (std::thread& client : clients) {
            client.join();
        }
        ASSERT_TRUE(relay.Start()) << relay.Errors();
    }
    ASSERT_FALSE(accepted.empty());
    const std::size_t unknown = Count(relay, "unknown");
    RecordProperty("unknown", static_cast<int>(unknown));
    EXPECT_LE(unknown, 4u * kRounds);
    // The bucket lives in the queue: one send in the hour, crashes or not.
    EXPECT_LE(InboxMessages(sandbox).size(), 1u);
    EXPECT_EQ(Count(relay, "sending"), 0u);
    const json all = Http("GET", relay.Url("/api/v1/messages?limit=1000")).Json();
    std::set<std::int64_t> kept;
    for (const json& row : all["messages"]) {
        kept.insert(row["id"].get<std::int64_t>());
    }
    for (const std::int64_t id : accepted) {
        EXPECT_EQ(kept.count(id), 1u) << "message " << id << " answered 200 is lost";
    }
    // What the last start marked unknown is counted.
    EXPECT_EQ(Metric(relay, "kalvex_smsd_messages{state=\"unknown\"}"),
              static_cast<double>(unknown));
}

// Tries that found the gateway down sent nothing: they take nothing of the
// route's rate nor of the daily cap, and the cap counts the same sends
// after a restart as before it.
TEST(RelayFloodTest, SendsThatDidNotGoOutChargeNeitherTheRateNorTheCapAcrossARestart) {
    ScratchDirectory state;
    const auto [port, caFile] = StopAfterStart(state.Path());
    ScratchDirectory scratch;
    Relay relay(RelaySetup{scratch.Path(), port, caFile, "daily_cap = 2\n" + kOps, {}});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    const std::vector<std::int64_t> alert = Ids(Alert(relay, "NodeDown"));
    const std::vector<std::int64_t> api =
        Ids(relay.Post({{"to", {"601234568"}}, {"text", "Backup failed"}}));
    ASSERT_EQ(alert.size(), 1u);
    ASSERT_EQ(api.size(), 1u);
    // Each tried three times, nothing listening: not sent.
    ASSERT_TRUE(WaitFor(
        [&] {
            return Attempts(relay, alert[0], "send") >= 3 && Attempts(relay, api[0], "send") >= 3;
        },
        seconds(20)))
        << relay.Message(alert[0]).dump() << relay.Message(api[0]).dump();
    Sandbox back(port, kSandboxArgs, {}, state.Path());
    for (const std::int64_t id : {alert[0], api[0]}) {
        const json row = relay.WaitForState(id, {"accepted", "delivered"}, seconds(20));
        EXPECT_TRUE(row["state"] == "accepted" || row["state"] == "delivered") << row.dump();
    }
    // Two went out: the cap holds the third, before and after a restart.
    const std::vector<std::int64_t> third =
        Ids(relay.Post({{"to", {"601234569"}}, {"text", "Disk full"}}));
    ASSERT_EQ(third.size(), 1u);
    EXPECT_EQ(relay.WaitForState(third[0], {"held"}, seconds(20))["state"], "held");
    ASSERT_EQ(relay.Stop(), 0);
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    // Long enough for a wrong send (back-off 200 ms to 1 s) to show.
    std::this_thread::sleep_for(milliseconds(1500));
    const json held = relay.Message(third[0]);
    EXPECT_EQ(held["state"], "held") << held.dump();
    EXPECT_EQ(held["attempts"].back()["error"], "daily cap 2") << held.dump();
    EXPECT_EQ(InboxMessages(back).size(), 2u);
}

// The message API is a route of its own: its message to a number whose
// alert route is over its rate goes at once, alone, its text unchanged.
TEST(RelayFloodTest, ApiMessageBesideAHeldAlertRouteGoesAloneWithItsOwnText) {
    Sandbox sandbox(0, kSandboxArgs);
    ScratchDirectory scratch;
    Relay relay(RelaySetup{scratch.Path(), sandbox.Port(), sandbox.CaFile(), kOps, {}});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    const std::vector<std::int64_t> first = Ids(Alert(relay, "NodeDown"));
    ASSERT_EQ(first.size(), 1u);
    relay.WaitForState(first[0], {"accepted", "delivered"});
    const std::vector<std::int64_t> held = Ids(Alert(relay, "BackupLate"));
    ASSERT_EQ(held.size(), 1u);
    ASSERT_TRUE(WaitFor([&] { return Attempts(relay, held[0], "hold") == 1; }));

    const std::string text = "Your order 42 has shipped";
    const std::vector<std::int64_t> api = Ids(relay.Post({{"to", {"601234567"}}, {"text", text}}));
    ASSERT_EQ(api.size(), 1u);
    const json row = relay.WaitForState(api[0], {"accepted", "delivered"});
    ASSERT_TRUE(row["state"] == "accepted" || row["state"] == "delivered") << row.dump();
    const json inbox = InboxMessages(sandbox, "601234567");
    ASSERT_EQ(inbox.size(), 2u) << inbox.dump();
    EXPECT_EQ(inbox[0]["text"], text);  // newest first
    EXPECT_EQ(relay.Message(held[0])["state"], "held");
}

// Held alerts go merged into one SMS, which is asked for its report once:
// the rows merged into it have that report, not queries of their own.
TEST(RelayFloodTest, MergedMessageIsAskedForItsReportOnce) {
    Sandbox sandbox(0, kSandboxArgs);
    ScratchDirectory scratch;
    Relay relay(RelaySetup{scratch.Path(),
                           sandbox.Port(),
                           sandbox.CaFile(),
                           "[route ops]\nrecipients = 601234567\nrate = 1 per 2s\n",
                           {}});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    std::vector<std::int64_t> ids;
    for (const char* name : {"NodeDown", "DiskFull", "LoadHigh"}) {
        const std::vector<std::int64_t> got = Ids(Alert(relay, name));
        ASSERT_EQ(got.size(), 1u);
        ids.push_back(got[0]);
    }
    for (const std::int64_t id : ids) {
        EXPECT_EQ(relay.WaitForState(id, {"delivered"})["state"], "delivered");
    }
    ASSERT_EQ(InboxMessages(sandbox, "601234567").size(), 2u);
    const json merged = relay.Message(ids[2]);
    EXPECT_EQ(merged["gateway_id"], relay.Message(ids[1])["gateway_id"]);
    std::size_t reports = 0;
    for (const json& attempt : merged["attempts"]) {
        if (attempt["kind"] == "report") {
            ++reports;
            EXPECT_EQ(attempt["error"], "the report of #" + std::to_string(ids[1]))
                << merged.dump();
        }
    }
    EXPECT_EQ(reports, 1u) << merged.dump();
}

// A flood of alerts to one number over its rate: each is held once, so
// that the attempts and the log lines grow with the alerts, not with their
// square, and no held alert is ever sending.
TEST(RelayFloodTest, FloodOfAlertsToOneNumberIsHeldOnceEach) {
    constexpr int kAlerts = 300;
    Sandbox sandbox(0, kSandboxArgs);
    ScratchDirectory scratch;
    Relay relay(RelaySetup{scratch.Path(), sandbox.Port(), sandbox.CaFile(), kOps, {}});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    std::mutex mutex;
    std::vector<std::int64_t> ids;
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
        clients.emplace_back([&] {
            for (int i = next++; i < kAlerts; i = next++) {
                const std::vector<std::int64_t> got =
                    Ids(Alert(relay, "Flood" + std::to_string(i)));
                std::lock_guard<std::mutex> lock(mutex);
                ids.insert(ids.end(), got.begin(), got.end());
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    ASSERT_EQ(ids.size(), static_cast<std::size_t>(kAlerts));
    // Every alert but the first has been held (once, or more often).
    ASSERT_TRUE(WaitFor(
        [&] {
            const json list = Http("GET", relay.Url("/api/v1/messages?limit=1000")).Json();
            std::size_t held = 0;
            for (const json& row : list["messages"]) {
                held += row["held"] == true ? 1 : 0;
            }
            return held == kAlerts - 1;
        },
        seconds(20)))
        << Count(relay, "held") << " held, " << Count(relay, "queued") << " queued, "
        << Count(relay, "sending") << " sending";
    EXPECT_EQ(Count(relay, "held"), kAlerts - 1u);
    EXPECT_EQ(Count(relay, "sending"), 0u);
    std::size_t attempts = 0;
    for (const std::int64_t id : ids) {
        attempts += Attempts(relay, id, "send") + Attempts(relay, id, "hold");
    }
    ASSERT_EQ(relay.Stop(), 0);
    const std::string log = relay.Errors();
    // One send, and one hold for each of the others.
    EXPECT_EQ(attempts, static_cast<std::size_t>(kAlerts)) << attempts << " attempts";
    EXPECT_EQ(Lines(log, " -> held: "), static_cast<std::size_t>(kAlerts - 1));
    EXPECT_LE(Lines(log, "\n"), 3u * kAlerts + 10);
    EXPECT_EQ(InboxMessages(sandbox).size(), 1u);
}

// A message the gateway takes long to answer is sending: it counts as not
// sent yet (depth and oldest age); after kill -9 it is marked unknown at the
// start, and the metrics count it.
TEST(RelayFloodTest, MetricsCountSendingRowsAndTheUnknownMarkedAtAStart) {
    Sandbox sandbox(0, kSandboxArgs);
    ScratchDirectory scratch;
    Relay relay(RelaySetup{
        scratch.Path(), sandbox.Port(), sandbox.CaFile(), "", {"--stall-timeout-s", "60"}});
    const json slow = {{"kind", "slow"}, {"count", 1}, {"delay_ms", 60000}};
    ASSERT_EQ(Http("PUT", sandbox.UiUrl() + "api/v1/faults", slow.dump()).status, 200);
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    const std::vector<std::int64_t> ids = Ids(relay.Post({{"to", {"601234567"}}, {"text", "x"}}));
    ASSERT_EQ(ids.size(), 1u);
    ASSERT_EQ(relay.WaitForState(ids[0], {"sending"})["state"], "sending");
    EXPECT_EQ(Metric(relay, "kalvex_smsd_queue_depth"), 1);
    EXPECT_EQ(Metric(relay, "kalvex_smsd_messages{state=\"sending\"}"), 1);
    EXPECT_GT(Metric(relay, "kalvex_smsd_oldest_queued_age_seconds"), 0);
    EXPECT_EQ(Http("GET", relay.Url("/healthz")).Json()["queued"], 1);
    relay.Kill();
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    EXPECT_EQ(relay.Message(ids[0])["state"], "unknown");
    EXPECT_EQ(Metric(relay, "kalvex_smsd_final_total{state=\"unknown\"}"), 1);
    EXPECT_EQ(Metric(relay, "kalvex_smsd_messages{state=\"unknown\"}"), 1);
    EXPECT_EQ(Metric(relay, "kalvex_smsd_queue_depth"), 0);
}

}  // namespace
}  // namespace kalvex::test
