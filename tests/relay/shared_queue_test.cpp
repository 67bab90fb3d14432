// kalvex-smsd relays sharing one PostgreSQL queue (a server of the test's
// own, Debian's PostgreSQL 15), with the sandbox as their gateway: messages
// through every intake reach the gateway once and the daily cap and a
// route's rate hold for all relays together; one relay killed, the
// database stopped, the primary killed and its standby promoted: nothing
// answered 202 is lost and nothing is sent twice; two Alertmanagers of one
// cluster notifying their own relays give one SMS; one idempotency key sent
// to two relays at once queues one message. The streams are small (a few
// hundred messages) and still show each fault.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "postgres_server.h"
#include "relay_harness.h"
#include "scratch_directory.h"
#include "tls_peer.h"
#ifdef KALVEX_ALERTMANAGER_PATH
#include "alertmanager_process.h"
#endif

namespace kalvex::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kGatewayArgs{"--delivery-delay-ms", "300", "--quiet", "--credit",
                                            "100000"};

// The lines that put a relay on the database of connection string `url`,
// given in a secret file of its own.
std::string OnDatabase(const std::string& dir, const std::string& url) {
    const std::string file = dir + "/database";
    { std::ofstream(file) << url << "\n"; }
    ::chmod(file.c_str(), 0600);
    return "database = postgresql\ndatabase_url_file = " + file + "\n";
}

// The connection string of database `name` on the primary and its standby
// together: libpq tries them in turn for the one that takes writes.
std::string BothHosts(const PostgresServer& primary, const PostgresServer& standby,
                      const std::string& name) {
    return "host=" + primary.SocketDirectory() + "," + standby.SocketDirectory() +
           " port=" + std::to_string(primary.Port()) + "," + std::to_string(standby.Port()) +
           " dbname=" + name + " user=" + PostgresServer::kRole +
           " target_session_attrs=read-write connect_timeout=2";
}

// `count` relays on one database, each in a folder of its own, named
// relay-0, relay-1, ...
class Relays {
  public:
    Relays(const Sandbox& gateway, const std::string& url, std::size_t count,
           const std::string& extra = "") {
        for (std::size_t i = 0; i < count; ++i) {
            dirs_.push_back(std::make_unique<ScratchDirectory>());
            const std::string dir = dirs_.back()->Path();
            relays_.push_back(std::make_unique<Relay>(RelaySetup{
                dir,
                gateway.Port(),
                gateway.CaFile(),
                OnDatabase(dir, url) + "relay_name = relay-" + std::to_string(i) + "\n" + extra,
                {}}));
        }
    }
    // Starts them all; "" or what the first that did not start said.
    std::string Start() {
        for (auto& relay : relays_) {
            if (!relay->Start()) {
                return relay->Errors();
            }
        }
        return "";
    }
    Relay& operator[](std::size_t i) { return *relays_.at(i); }
    std::size_t Size() const { return relays_.size(); }
    // Every relay's log, once they are stopped (a log is complete only then).
    std::string StopAndLog() {
        std::string all;
        for (std::size_t i = 0; i < relays_.size(); ++i) {
            if (relays_[i]->Running()) {
                relays_[i]->Stop();
            }
            all += "--- relay-" + std::to_string(i) + "\n" + relays_[i]->Errors();
        }
        return all;
    }
    ~Relays() {
        if (testing::Test::HasFailure()) {
            std::fprintf(stderr, "%s", StopAndLog().c_str());
        }
    }

  private:
    std::vector<std::unique_ptr<ScratchDirectory>> dirs_;
    std::vector<std::unique_ptr<Relay>> relays_;
};

// One message of a stream: its text, its idempotency key, its id once
// answered 202, and how many 503s it met before.
struct Posted {
    std::string text;
    std::int64_t id = 0;
    int refused = 0;
    bool sawRetryAfter = false;
};

// Posts `text` with key `key` to relay `first` of `relays` (those for which
// `alive` says so), and after a 503 or a failed connection again with the
// same key, as a careful client does, to the next live relay, until a 202
// or `deadline`.
Posted PostUntilQueued(Relays& relays, std::size_t first, const std::string& recipient,
                       const std::string& text, const std::string& key,
                       const std::function<bool(std::size_t)>& alive, Clock::time_point deadline) {
    Posted posted;
    posted.text = text;
    const json body = {{"to", {recipient}}, {"text", text}};
    for (std::size_t turn = first; Clock::now() < deadline; ++turn) {
        const std::size_t at = turn % relays.Size();
        if (!alive(at)) {
            continue;
        }
        const HttpAnswer answer = relays[at].Post(body, {"Idempotency-Key: " + key});
        if (answer.status == 202) {
            posted.id = FirstId(answer);
            return posted;
        }
        if (answer.status == 503) {
            ++posted.refused;
            posted.sawRetryAfter = posted.sawRetryAfter || answer.HasHeader("Retry-After: 5");
        }
        std::this_thread::sleep_for(milliseconds(100));  // the client's own back-off
    }
    return posted;
}

// How often each text reached the gateway for `recipient`.
std::map<std::string, int> Received(const Sandbox& gateway, const std::string& recipient) {
    std::map<std::string, int> seen;
    for (const json& message : InboxMessages(gateway, recipient)) {
        ++seen[message["text"].get<std::string>()];
    }
    return seen;
}

// The state of every message of `posted` once none is queued or sending
// any more, as `relay` reads the shared queue (or as they were at
// `timeout`, with the row that was not settled in `unsettled`).
std::map<std::int64_t, std::string> Settled(Relay& relay, const std::vector<Posted>& posted,
                                            std::string* unsettled,
                                            milliseconds timeout = seconds(40)) {
    std::map<std::int64_t, std::string> states;
    WaitFor(
        [&] {
            states.clear();
            for (const Posted& one : posted) {
                const json row = relay.Message(one.id);
                const std::string state = row.is_object() ? row.value("state", "") : "";
                if (state != "accepted" && state != "delivered" && state != "unknown") {
                    *unsettled = row.dump();
                    return false;
                }
                states[one.id] = state;
            }
            return true;
        },
        timeout);
    return states;
}

// Every message answered 202 reached the gateway exactly once (an unknown
// one, when `unknownAllowed`, at most once) and nothing else did.
void ExpectEachOnce(const Sandbox& gateway, const std::string& recipient,
                    const std::vector<Posted>& posted,
                    const std::map<std::int64_t, std::string>& states, bool unknownAllowed,
                    const std::string& logs) {
    const std::map<std::string, int> seen = Received(gateway, recipient);
    std::set<std::string> texts;
    for (const Posted& one : posted) {
        texts.insert(one.text);
        ASSERT_NE(one.id, 0) << one.text << " was never answered 202\n" << logs;
        const auto state = states.find(one.id);
        ASSERT_NE(state, states.end())
            << "#" << one.id << " never left queued or sending: " << logs;
        const auto count = seen.find(one.text);
        const int times = count == seen.end() ? 0 : count->second;
        if (state->second == "unknown") {
            EXPECT_TRUE(unknownAllowed) << "#" << one.id << " unknown\n" << logs;
            EXPECT_LE(times, 1) << one.text;
        } else {
            EXPECT_EQ(times, 1) << one.text << " (#" << one.id << " " << state->second << ")";
        }
    }
    for (const auto& [text, times] : seen) {
        EXPECT_EQ(texts.count(text), 1u) << "the gateway got " << text << ", never answered 202";
    }
}

const auto kAll = [](std::size_t) { return true; };

PostgresServer& SharedServer() {
    static PostgresServer server;
    return server;
}

#define KALVEX_SHARED_SERVER(server)         \
    KALVEX_SKIP_WITHOUT_POSTGRES();          \
    PostgresServer& server = SharedServer(); \
    ASSERT_EQ(server.Error(), "")

class RelaysOnOneQueue : public testing::TestWithParam<std::size_t> {};

// Messages through every intake, over the daily cap, and alerts over a
// route's rate: each message answered 202 reaches the gateway once; the
// relays together send no more than the cap and the rate allow, and the
// rest waits held.
TEST_P(RelaysOnOneQueue, EachMessageGoesOnceAndTheLimitsHoldInTotal) {
    KALVEX_SHARED_SERVER(server);
    Sandbox gateway(0, kGatewayArgs);
    constexpr int kCap = 100;
    constexpr int kMessages = 110;
    constexpr int kAlerts = 6;
    Relays relays(gateway, server.NewDatabase(), GetParam(),
                  "daily_cap = " + std::to_string(kCap) +
                      "\n[route r]\nrecipients = 601234599\nrate = 2 per 10m\n");
    ASSERT_EQ(relays.Start(), "");

    const auto deadline = Clock::now() + seconds(30);
    std::vector<Posted> posted;
    for (int i = 0; i < kMessages; ++i) {
        posted.push_back(PostUntilQueued(relays, i, "601234567", "stream " + std::to_string(i),
                                         "limits-" + std::to_string(i), kAll, deadline));
        ASSERT_NE(posted.back().id, 0);
    }
    for (int i = 0; i < kAlerts; ++i) {
        const HttpAnswer answer = Http("POST", relays[i % relays.Size()].Url("/alertmanager/r"),
                                       FiringNotification("Alert" + std::to_string(i)).dump());
        ASSERT_EQ(answer.status, 200) << answer.body;
    }

    // Settled: the cap reached, and nothing left queued or sending.
    const auto count = [&](const char* state) {
        return Http("GET", relays[0].Url(std::string("/api/v1/messages?limit=1000&state=") + state))
            .Json()["messages"]
            .size();
    };
    const auto sent = [&] {
        return InboxMessages(gateway, "601234567").size() +
               InboxMessages(gateway, "601234599").size();
    };
    ASSERT_TRUE(WaitFor([&] {
        return sent() >= static_cast<std::size_t>(kCap) && count("queued") == 0 &&
               count("sending") == 0;
    })) << sent()
        << " sent\n";
    // Long enough for a relay that over-sent to show it.
    std::this_thread::sleep_for(milliseconds(1000));
    EXPECT_EQ(sent(), static_cast<std::size_t>(kCap));
    EXPECT_LE(InboxMessages(gateway, "601234599").size(), 2u) << "over the route's rate";
    EXPECT_EQ(count("held"), static_cast<std::size_t>(kMessages + kAlerts - kCap));

    const std::map<std::string, int> seen = Received(gateway, "601234567");
    for (const Posted& one : posted) {
        const json row = relays[0].Message(one.id);
        const auto times = seen.find(one.text);
        if (row["state"] == "held") {
            EXPECT_EQ(times, seen.end()) << one.text << " held and sent";
        } else {
            ASSERT_NE(times, seen.end()) << one.text << " " << row.dump();
            EXPECT_EQ(times->second, 1) << one.text;
        }
    }
    // Each relay lists all of them.
    const json members = Http("GET", relays[0].Url("/api/v1/relays")).Json()["relays"];
    EXPECT_EQ(members.size(), relays.Size()) << members.dump();
}

INSTANTIATE_TEST_SUITE_P(Relays, RelaysOnOneQueue, testing::Values(2, 3),
                         [](const testing::TestParamInfo<std::size_t>& info) {
                             return std::to_string(info.param) + "_relays";
                         });

// One relay killed while its senders wait on slow answers: once its lease
// lapsed, the other makes what it left sending unknown (never sent
// again), sends what it had only reserved, and goes on with the stream;
// nothing twice, nothing answered 202 lost.
TEST(RelaysOnOneQueueFaults, KillNineOfOneRelayLeavesItsRowsUnknownAndTheOtherGoesOn) {
    KALVEX_SHARED_SERVER(server);
    std::vector<std::string> args = kGatewayArgs;
    args.insert(args.end(), {"--slow-ms", "300"});
    Sandbox gateway(0, args);
    // 600000003: the sandbox answers it slowly, so exchanges are under way.
    const std::string slow = "600000003";
    Relays relays(gateway, server.NewDatabase(), 2, "lease = 2s\nheartbeat = 1s\n");
    ASSERT_EQ(relays.Start(), "");
    std::atomic<bool> killed{false};
    const auto alive = [&](std::size_t i) { return i == 1 || !killed; };

    const auto deadline = Clock::now() + seconds(40);
    std::vector<Posted> posted;
    for (int i = 0; i < 80; ++i) {
        if (i == 40) {
            // Its senders are busy with the stream's first half.
            ASSERT_TRUE(WaitFor(
                [&] { return relays[0].Message(posted[0].id).value("state", "") != "queued"; }));
            relays[0].Kill();
            killed = true;
        }
        posted.push_back(PostUntilQueued(relays, i, slow, "kill " + std::to_string(i),
                                         "kill-" + std::to_string(i), alive, deadline));
    }
    std::string unsettled;
    const std::map<std::int64_t, std::string> states = Settled(relays[1], posted, &unsettled);
    ExpectEachOnce(gateway, slow, posted, states, true, unsettled);
    std::size_t unknown = 0;
    for (const auto& [id, state] : states) {
        unknown += state == "unknown" ? 1 : 0;
    }
    // At most what its 4 senders had under way.
    EXPECT_LE(unknown, 4u);
    EXPECT_NE(relays.StopAndLog().find("lost its lease while sending it"), std::string::npos);
}

// PostgreSQL stopped at once (as a crash would) for a few seconds during
// the stream, then started again: while it is down a message is answered
// 503 with Retry-After and /healthz is 503; afterwards everything answered
// 202 is sent, once.
TEST(RelaysOnOneQueueFaults, DatabaseStoppedForAWhileLosesNothingAnswered202) {
    KALVEX_SKIP_WITHOUT_POSTGRES();
    PostgresServer server;
    ASSERT_EQ(server.Error(), "");
    Sandbox gateway(0, kGatewayArgs);
    Relays relays(gateway, server.NewDatabase(), 2, "[route ops]\nrecipients = 601234598\n");
    ASSERT_EQ(relays.Start(), "");

    const auto deadline = Clock::now() + seconds(40);
    std::vector<Posted> posted;
    std::vector<std::string> notQueued;
    for (int i = 0; i < 120; ++i) {
        if (i == 50) {
            ASSERT_TRUE(server.Stop(true));
            const HttpAnswer refused =
                relays[0].Post({{"to", {"601234567"}}, {"text", "while down"}});
            EXPECT_EQ(refused.status, 503) << refused.body;
            EXPECT_TRUE(refused.HasHeader("Retry-After: 5")) << refused.body;
            const HttpAnswer alert = Http("POST", relays[1].Url("/alertmanager/ops"),
                                          FiringNotification("DiskFull").dump());
            EXPECT_EQ(alert.status, 503) << alert.body;
            EXPECT_TRUE(alert.HasHeader("Retry-After: 5"));
            EXPECT_TRUE(WaitFor(
                [&] { return Http("GET", relays[1].Url("/healthz")).status == 503; }, seconds(10)));
            EXPECT_NE(
                Http("GET", relays[1].Url("/healthz")).Json().value("error", "").find("queue"),
                std::string::npos);
            EXPECT_NE(Http("GET", relays[1].Url("/metrics")).body.find("kalvex_smsd_queue_up 0"),
                      std::string::npos);
            // The stream goes on into the outage for a while: each of these
            // is answered 503 and given up on, or queued.
            notQueued.push_back("while down");
            for (int k = 0; k < 10; ++k) {
                const Posted one = PostUntilQueued(
                    relays, i + k, "601234567", "down " + std::to_string(k),
                    "down-" + std::to_string(k), kAll, Clock::now() + milliseconds(300));
                if (one.id == 0) {
                    notQueued.push_back(one.text);
                } else {
                    posted.push_back(one);
                }
            }
            ASSERT_TRUE(server.Start());
        }
        posted.push_back(PostUntilQueued(relays, i, "601234567", "db " + std::to_string(i),
                                         "db-" + std::to_string(i), kAll, deadline));
    }
    std::string unsettled;
    const std::map<std::int64_t, std::string> states = Settled(relays[0], posted, &unsettled);
    ExpectEachOnce(gateway, "601234567", posted, states, false, unsettled);
    const std::map<std::string, int> seen = Received(gateway, "601234567");
    for (const std::string& text : notQueued) {
        EXPECT_EQ(seen.count(text), 0u) << text << " was answered 503 and sent";
    }
    EXPECT_TRUE(
        WaitFor([&] { return Http("GET", relays[1].Url("/healthz")).status == 200; }, seconds(20)));
}

// The primary killed with a synchronous standby, the standby promoted: the
// relays, given both hosts, go on with the new primary; everything
// answered 202 is sent, once.
TEST(RelaysOnOneQueueFaults, FailoverToThePromotedStandbyLosesNothingAnswered202) {
    KALVEX_SKIP_WITHOUT_POSTGRES();
    PostgresServer primary;
    ASSERT_EQ(primary.Error(), "");
    std::string name;
    primary.NewDatabase(&name);
    std::unique_ptr<PostgresServer> standby = primary.StartStandby(true);
    ASSERT_EQ(standby->Error(), "");
    Sandbox gateway(0, kGatewayArgs);
    Relays relays(gateway, BothHosts(primary, *standby, name), 2);
    ASSERT_EQ(relays.Start(), "");

    const auto deadline = Clock::now() + seconds(40);
    std::vector<Posted> posted;
    for (int i = 0; i < 120; ++i) {
        if (i == 50) {
            primary.Kill9();
            ASSERT_TRUE(standby->Promote());
        }
        posted.push_back(PostUntilQueued(relays, i, "601234567", "failover " + std::to_string(i),
                                         "failover-" + std::to_string(i), kAll, deadline));
    }
    std::string unsettled;
    const std::map<std::int64_t, std::string> states = Settled(relays[0], posted, &unsettled);
    ExpectEachOnce(gateway, "601234567", posted, states, false, unsettled);
}

// One idempotency key sent to two relays at the same moment, many times
// over: one message each, both answered with its ids.
TEST(RelaysOnOneQueueFaults, OneKeyToTwoRelaysAtOnceQueuesOneMessage) {
    KALVEX_SHARED_SERVER(server);
    Sandbox gateway(0, kGatewayArgs);
    Relays relays(gateway, server.NewDatabase(), 2);
    ASSERT_EQ(relays.Start(), "");
    std::vector<Posted> posted;
    for (int i = 0; i < 20; ++i) {
        const json body = {{"to", {"601234567"}}, {"text", "key " + std::to_string(i)}};
        const std::string key = "Idempotency-Key: same-" + std::to_string(i);
        std::atomic<int> ready{0};
        HttpAnswer answers[2];
        std::vector<std::thread> both;
        for (int r = 0; r < 2; ++r) {
            both.emplace_back([&, r] {
                ++ready;
                while (ready < 2) {
                }
                answers[r] = relays[r].Post(body, {key});
            });
        }
        for (std::thread& one : both) {
            one.join();
        }
        ASSERT_EQ(answers[0].status, 202) << answers[0].body;
        ASSERT_EQ(answers[1].status, 202) << answers[1].body;
        EXPECT_EQ(answers[0].Json()["ids"], answers[1].Json()["ids"]);
        posted.push_back(Posted{body["text"], FirstId(answers[0])});
    }
    std::string unsettled;
    const std::map<std::int64_t, std::string> states = Settled(relays[0], posted, &unsettled);
    ExpectEachOnce(gateway, "601234567", posted, states, false, unsettled);
}

#ifdef KALVEX_ALERTMANAGER_PATH
// Two Alertmanagers of one cluster, each notifying its own relay on one
// queue: one alert group posted to both is one SMS.
TEST(RelaysOnOneQueueFaults, TwoAlertmanagersOfOneClusterGiveOneSms) {
    KALVEX_SHARED_SERVER(server);
    Sandbox gateway(0, kGatewayArgs);
    std::vector<std::uint16_t> ports;
    for (int i = 0; i < 2; ++i) {
        ports.push_back(UnusedPort());
    }
    Relays relays(gateway, server.NewDatabase(), 2, "[route ops]\nrecipients = 601234567\n");
    ASSERT_EQ(relays.Start(), "");
    std::vector<std::unique_ptr<Alertmanager>> cluster;
    for (int i = 0; i < 2; ++i) {
        AlertmanagerSetup setup;
        setup.webhook = relays[i].Url("/alertmanager/ops");
        setup.clusterPort = ports[i];
        setup.peers = {ports[1 - i]};
        setup.peerTimeout = "1s";
        cluster.push_back(std::make_unique<Alertmanager>(setup));
        ASSERT_TRUE(cluster.back()->Ready());
    }
    ASSERT_TRUE(WaitFor([&] { return cluster[0]->ClusterPeers() == 2; }, seconds(20)));
    // Started now: Alertmanager flushes a new group at once (not after its
    // group wait) for alerts that started earlier, and could send the first
    // alert before the second is in.
    const auto now = std::chrono::system_clock::now();
    const auto later = now + std::chrono::hours(1);
    for (auto& alertmanager : cluster) {
        ASSERT_EQ(alertmanager->Post("DiskFull", {"db1", "db2"}, later, now), 200);
    }
    ASSERT_TRUE(WaitFor([&] { return !InboxMessages(gateway, "601234567").empty(); }));
    // The later peer's wait, its group interval, and a margin.
    std::this_thread::sleep_for(milliseconds(3000));
    const json inbox = InboxMessages(gateway, "601234567");
    EXPECT_EQ(inbox.size(), 1u) << inbox.dump();
}
#endif

}  // namespace
}  // namespace kalvex::test
