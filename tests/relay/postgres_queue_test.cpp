// The PostgreSQL queue where several relays share it, on the test program's
// own server: claims from two relays' threads at once (each row once, the
// flood limits and the daily cap held in total), one key sent to both at
// once, migrations by relays starting together, a newer schema refused, the
// server stopped and started under a relay, relays whose lease lapsed, a
// wake-up from another relay's commit, and a failover to a promoted standby.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "postgres/connection.h"
#include "queue_backends.h"

namespace kalvex::relay {
namespace {

constexpr std::int64_t kT0 = 1'800'000'000'000;
constexpr std::int64_t kHour = 3600'000;

NewMessage Message(const std::string& to, const std::string& route = "",
                   const std::string& key = "") {
    NewMessage message;
    message.recipients = {to};
    message.text = "NodeDown " + to;
    message.summary = "NodeDown";
    message.route = route;
    message.key = key;
    message.expiresInMs = 48 * kHour;
    return message;
}

Outcome Accepted(std::int64_t atMs, const std::string& gatewayId) {
    Outcome outcome;
    outcome.state = State::kAccepted;
    outcome.dueMs = atMs + 10'000;
    outcome.gatewayId = gatewayId;
    outcome.attempt = Attempt{atMs, "send", 0, ""};
    return outcome;
}

// Threads that start their work together.
class StartLine {
  public:
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        go_.wait(lock, [&] { return open_; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        go_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable go_;
    bool open_ = false;
};

// Calls `call` until it stops throwing QueueUnavailable (the queue's
// back-off between tries), for up to a minute; true when it went through.
template <class F>
bool UntilAvailable(F call) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        try {
            call();
            return true;
        } catch (const QueueUnavailable&) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    return false;
}

class PostgresQueueTest : public ::testing::Test {
  protected:
    void SetUp() override {
        KALVEX_SKIP_WITHOUT_POSTGRES();
        ASSERT_EQ(TestServer().Error(), "");
        url_ = TestServer().NewDatabase(&name_);
    }
    std::unique_ptr<PostgresQueue> Open(FloodRules rules = {}) const {
        return std::make_unique<PostgresQueue>(url_, std::move(rules));
    }
    std::string Sql(const std::string& sql) const { return TestServer().Execute(sql, name_); }

    std::string url_;
    std::string name_;
};

// Two relays of four senders each claim at one moment from one queue: 40
// messages of the API and 6 alerts for each of 5 numbers on a route of 2
// per hour, under a daily cap of 30. Each row goes once, no number gets
// more than 2 of the route's SMS, and exactly 30 SMS go in all.
TEST_F(PostgresQueueTest, TwoRelaysClaimingAtOnceClaimEachRowOnceAndHoldTheLimitsInTotal) {
    FloodRules rules;
    rules.rateOf = [](const std::string& route) -> std::optional<Rate> {
        return route == "ops" ? std::optional<Rate>(Rate{2, std::chrono::hours(1)}) : std::nullopt;
    };
    rules.limits.dailyCap = 30;
    std::unique_ptr<PostgresQueue> relays[] = {Open(rules), Open(rules)};
    std::vector<NewMessage> batch;
    for (int i = 0; i < 40; ++i) {
        batch.push_back(Message("60100" + std::to_string(1000 + i)));
    }
    for (int n = 0; n < 5; ++n) {
        for (int i = 0; i < 6; ++i) {
            batch.push_back(Message("60200000" + std::to_string(n), "ops"));
        }
    }
    relays[0]->Add(batch, kT0);

    std::mutex mutex;
    std::vector<std::int64_t> claimed;
    std::map<std::string, int> opsSms;
    int sms = 0;
    StartLine start;
    std::vector<std::thread> senders;
    for (int r = 0; r < 2; ++r) {
        for (int s = 0; s < 4; ++s) {
            senders.emplace_back([&, r, s] {
                const std::string claimant = "relay" + std::to_string(r) + "/" + std::to_string(s);
                start.Wait();
                for (int round = 0; round < 200; ++round) {
                    const Claim claim = relays[r]->ClaimSend(ClaimRequest{kT0, claimant, 60'000});
                    if (claim.Empty()) {
                        if (claim.more) {
                            continue;
                        }
                        return;
                    }
                    std::vector<SendRecord> records;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        ++sms;
                        if (claim.rows[0].route == "ops") {
                            ++opsSms[claim.rows[0].recipient];
                        }
                        for (const Delivery& row : claim.rows) {
                            claimed.push_back(row.id);
                            records.push_back(
                                SendRecord{row.id, Accepted(kT0, "gw" + std::to_string(row.id))});
                        }
                    }
                    EXPECT_TRUE(
                        relays[r]->RecordSends(claimant, records, std::nullopt).lost.empty());
                }
            });
        }
    }
    start.Open();
    for (std::thread& sender : senders) {
        sender.join();
    }
    EXPECT_EQ(sms, 30);
    std::sort(claimed.begin(), claimed.end());
    EXPECT_EQ(std::adjacent_find(claimed.begin(), claimed.end()), claimed.end())
        << "a row claimed twice";
    for (const auto& [recipient, count] : opsSms) {
        EXPECT_LE(count, 2) << recipient;
    }
    const Depth depth = relays[1]->Measure();
    EXPECT_EQ(depth.Of(State::kAccepted), static_cast<std::int64_t>(claimed.size()));
    EXPECT_EQ(depth.Of(State::kSending), 0);
    EXPECT_EQ(depth.Of(State::kQueued) + depth.Of(State::kHeld) + depth.Of(State::kAccepted), 70);
}

// Fifty keys, each sent by four threads of each of two relays at once:
// each key queues one message, and every answer names its ids.
TEST_F(PostgresQueueTest, SameKeyToTwoRelaysAtOnceQueuesOneMessage) {
    std::unique_ptr<PostgresQueue> relays[] = {Open(), Open()};
    std::mutex mutex;
    std::map<std::string, std::set<std::vector<std::int64_t>>> answers;
    StartLine start;
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([&, t] {
            start.Wait();
            for (int k = 0; k < 50; ++k) {
                const std::string key = "am:" + std::to_string(k);
                const Queued queued = relays[t % 2]->Add({Message("601234567", "", key)}, kT0)[0];
                std::lock_guard<std::mutex> lock(mutex);
                answers[key].insert(queued.ids);
            }
        });
    }
    start.Open();
    for (std::thread& client : clients) {
        client.join();
    }
    ASSERT_EQ(answers.size(), 50u);
    for (const auto& [key, ids] : answers) {
        EXPECT_EQ(ids.size(), 1u) << key;
        EXPECT_EQ(ids.begin()->size(), 1u) << key;
    }
    EXPECT_EQ(relays[0]->Measure().Of(State::kQueued), 50);
}

TEST_F(PostgresQueueTest, RelaysStartingAtOnceMigrateOnceAndANewerSchemaIsRefused) {
    StartLine start;
    std::atomic<int> opened{0};
    std::vector<std::thread> relays;
    for (int r = 0; r < 4; ++r) {
        relays.emplace_back([&] {
            start.Wait();
            try {
                PostgresQueue queue(url_);
                ++opened;
            } catch (const QueueError& failure) {
                ADD_FAILURE() << failure.what();
            }
        });
    }
    start.Open();
    for (std::thread& relay : relays) {
        relay.join();
    }
    EXPECT_EQ(opened, 4);
    EXPECT_EQ(Sql("SELECT count(*) FROM kalvex.schema_version"),
              std::to_string(PostgresQueue::kSchemaVersion));
    EXPECT_EQ(PostgresQueue::Check(url_), "");

    const std::string newer = std::to_string(PostgresQueue::kSchemaVersion + 1);
    Sql("INSERT INTO kalvex.schema_version (version) VALUES (" + newer + ")");
    const std::string known = "version " + std::to_string(PostgresQueue::kSchemaVersion);
    try {
        PostgresQueue queue(url_);
        ADD_FAILURE() << "a newer schema was opened";
    } catch (const QueueError& failure) {
        const std::string what = failure.what();
        EXPECT_NE(what.find("version " + newer), std::string::npos) << what;
        EXPECT_NE(what.find(known), std::string::npos) << what;
    }
    const std::string check = PostgresQueue::Check(url_);
    EXPECT_NE(check.find("version " + newer), std::string::npos) << check;
    EXPECT_EQ(check.find('\n'), std::string::npos);
}

// The server stops at once under a relay and comes back: every call
// meanwhile is QueueUnavailable and keeps nothing; after it the same queue
// object goes on, with everything committed before.
TEST_F(PostgresQueueTest, ServerStoppedUnderTheQueueIsUnavailableThenTheQueueGoesOn) {
    auto queue = Open();
    const std::int64_t before = queue->Add({Message("601234567")}, kT0)[0].ids[0];
    ASSERT_TRUE(TestServer().Stop(true));
    EXPECT_THROW(queue->Add({Message("601234568")}, kT0), QueueUnavailable);
    EXPECT_THROW(queue->Measure(), QueueUnavailable);
    EXPECT_THROW(queue->ClaimSend(ClaimRequest{kT0, "r/0", 60'000}), QueueUnavailable);
    EXPECT_FALSE(queue->TryLead());
    ASSERT_TRUE(TestServer().Start());
    std::int64_t after = 0;
    EXPECT_TRUE(UntilAvailable([&] { after = queue->Add({Message("601234569")}, kT0)[0].ids[0]; }));
    EXPECT_TRUE(UntilAvailable([&] { queue->Measure(); }));
    EXPECT_EQ(queue->Measure().Of(State::kQueued), 2);
    EXPECT_EQ(queue->Find(before)->recipient, "601234567");
    EXPECT_EQ(queue->Find(after)->recipient, "601234569");
    EXPECT_TRUE(queue->TryLead());
}

// The writer's connection breaks around the COMMIT of an Add(): after it,
// the server is asked and the Add() succeeds with the ids of the rows it
// kept (once); before it, nothing is kept and the Add() fails as
// unavailable; when the server cannot be asked, the outcome is unknown.
TEST_F(PostgresQueueTest, ConnectionBrokenAtTheCommitTellsWhetherTheCommitHeld) {
    const auto breakConnection = [](postgres::Connection& connection) {
        connection.Execute("SELECT pg_terminate_backend(pg_backend_pid())");
    };
    {
        auto queue = Open();
        queue->commitForTest = [&](postgres::Connection& connection, const std::string& commit) {
            connection.Execute(commit);
            breakConnection(connection);
        };
        const std::vector<Queued> queued = queue->Add({Message("601234567", "", "k1")}, kT0);
        ASSERT_EQ(queued.size(), 1u);
        ASSERT_EQ(queued[0].ids.size(), 1u);
        queue->commitForTest = nullptr;
        EXPECT_TRUE(queue->Add({Message("601234567", "", "k1")}, kT0)[0].repeated);
        EXPECT_EQ(queue->Find(queued[0].ids[0])->recipient, "601234567");
        EXPECT_EQ(queue->Measure().Of(State::kQueued), 1);
    }
    {
        auto queue = Open();
        queue->commitForTest = [&](postgres::Connection& connection, const std::string&) {
            breakConnection(connection);
        };
        try {
            queue->Add({Message("601234568")}, kT0);
            ADD_FAILURE() << "the Add() did not fail";
        } catch (const QueueOutcomeUnknown& failure) {
            ADD_FAILURE() << failure.what();
        } catch (const QueueUnavailable&) {
        }
        queue->commitForTest = nullptr;
        EXPECT_EQ(queue->Measure().Of(State::kQueued), 1);
    }
    {
        auto queue = Open();
        queue->commitForTest = [&](postgres::Connection& connection, const std::string& commit) {
            connection.Execute(commit);
            ASSERT_TRUE(TestServer().Stop(true));
            breakConnection(connection);
        };
        EXPECT_THROW(queue->Add({Message("601234569")}, kT0), QueueOutcomeUnknown);
        queue->commitForTest = nullptr;
        ASSERT_TRUE(TestServer().Start());
        EXPECT_TRUE(UntilAvailable([&] { queue->Measure(); }));
        EXPECT_EQ(queue->Measure().Of(State::kQueued), 2);
    }
}

// Relay b stops renewing its lease with one row sending and one reserved:
// once it lapsed, relay a makes the first unknown (once) and queues the
// other again; b then claims nothing until its next heartbeat, which says
// it was reaped; its late acceptance of the unknown row is recorded, any
// other late outcome is not.
TEST_F(PostgresQueueTest, RowsOfARelayWhoseLeaseLapsedAreUnknownOnceAndNeverSentAgain) {
    auto a = Open();
    auto b = Open();
    const std::vector<Queued> queued =
        a->Add({Message("601234561"), Message("601234562"), Message("601234563")}, kT0);
    const std::int64_t lease = 10'000;
    EXPECT_TRUE(a->Heartbeat("a", kT0, lease));
    EXPECT_TRUE(b->Heartbeat("b", kT0, lease));
    SenderWrite write;
    write.next = ClaimRequest{kT0, "b/0", 60'000};
    write.reserve = ClaimRequest{kT0, "b/0", 60'000};
    const Recorded taken = b->Advance("b/0", write);
    ASSERT_EQ(taken.next.rows.size(), 1u);
    ASSERT_EQ(taken.reserved.rows.size(), 1u);
    const std::int64_t sent = taken.next.rows[0].id;
    const std::int64_t reserved = taken.reserved.rows[0].id;

    EXPECT_TRUE(a->ReapLapsed(kT0 + lease - 1).empty()) << "b's lease still runs";
    EXPECT_TRUE(a->Heartbeat("a", kT0 + lease - 1, lease));
    const std::vector<Delivery> reaped = a->ReapLapsed(kT0 + lease);
    ASSERT_EQ(reaped.size(), 1u);
    EXPECT_EQ(reaped[0].id, sent);
    EXPECT_EQ(a->Find(sent)->state, State::kUnknown);
    EXPECT_EQ(a->Find(reserved)->state, State::kQueued);
    EXPECT_TRUE(a->ReapLapsed(kT0 + lease + 1).empty()) << "once";

    EXPECT_TRUE(b->ClaimSend(ClaimRequest{kT0 + lease, "b/1", 60'000}).Empty())
        << "a lapsed member claims nothing";
    EXPECT_FALSE(b->Heartbeat("b", kT0 + lease + 1, lease));
    EXPECT_TRUE(b->Heartbeat("b", kT0 + lease + 2, lease));

    // A late outcome from its claimant: refused is not recorded, accepted is.
    Outcome refused;
    refused.state = State::kRefused;
    refused.attempt = Attempt{kT0 + lease + 3, "send", 7, "refused"};
    EXPECT_EQ(b->RecordSends("b/0", {SendRecord{sent, refused}}, std::nullopt).lost,
              std::vector<std::int64_t>{sent});
    EXPECT_EQ(
        b->RecordSends("b/1", {SendRecord{sent, Accepted(kT0 + lease, "gw1")}}, std::nullopt).lost,
        std::vector<std::int64_t>{sent})
        << "only its own claimant";
    EXPECT_TRUE(
        b->RecordSends("b/0", {SendRecord{sent, Accepted(kT0 + lease + 3, "gw1")}}, std::nullopt)
            .lost.empty());
    EXPECT_EQ(a->Find(sent)->state, State::kAccepted);
    EXPECT_EQ(a->Find(sent)->gatewayId, "gw1");

    // Neither row is sent twice: the reserved one goes once, the sent one never again.
    const Claim again = a->ClaimSend(ClaimRequest{kT0 + lease + 4, "a/0", 60'000});
    ASSERT_EQ(again.rows.size(), 1u);
    EXPECT_NE(again.rows[0].id, sent);
    const std::vector<Member> members = a->Members(kT0 + lease + 4);
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].name, "a");
    EXPECT_EQ(members[0].claims, 1);
    EXPECT_EQ(members[1].name, "b");
    EXPECT_EQ(members[1].claims, 2);
    EXPECT_EQ(members[1].leaseUntilMs, kT0 + lease + 2 + lease);
    (void)queued;
}

// A commit through relay a wakes relay b's waiting sender (a notification),
// long before its wait would end.
TEST_F(PostgresQueueTest, WorkQueuedThroughOneRelayWakesTheOther) {
    auto a = Open();
    auto b = Open();
    // Until b's listener is up and quiet.
    std::uint64_t seen = b->WorkSeen();
    for (int i = 0; i < 100; ++i) {
        b->WaitForWork(seen, 300);
        if (b->WorkSeen() == seen) {
            break;
        }
        seen = b->WorkSeen();
    }
    const auto start = std::chrono::steady_clock::now();
    a->Add({Message("601234567")}, kT0);
    b->WaitForWork(seen, 120'000);
    EXPECT_NE(b->WorkSeen(), seen);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// A primary with a synchronous standby dies; the standby is promoted: a
// relay given both hosts (read-write only) goes on with the new primary,
// and every message whose Add returned is there.
TEST_F(PostgresQueueTest, RelayGoesOnWithAPromotedStandby) {
    test::PostgresServer primary;
    ASSERT_EQ(primary.Error(), "");
    std::string database;
    primary.NewDatabase(&database);
    std::unique_ptr<test::PostgresServer> standby = primary.StartStandby(true);
    ASSERT_EQ(standby->Error(), "");
    const std::string url = "host=" + primary.SocketDirectory() + "," + standby->SocketDirectory() +
                            " port=" + std::to_string(primary.Port()) + "," +
                            std::to_string(standby->Port()) + " dbname=" + database +
                            " user=kalvex target_session_attrs=read-write";
    PostgresQueue queue(url);
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 5; ++i) {
        ids.push_back(queue.Add({Message("60123456" + std::to_string(i))}, kT0)[0].ids[0]);
    }
    primary.Kill9();
    ASSERT_TRUE(standby->Promote()) << standby->Error();
    EXPECT_TRUE(
        UntilAvailable([&] { ids.push_back(queue.Add({Message("601234569")}, kT0)[0].ids[0]); }));
    for (const std::int64_t id : ids) {
        EXPECT_TRUE(UntilAvailable([&] { EXPECT_TRUE(queue.Find(id)) << id; }));
    }
    EXPECT_EQ(queue.Measure().Of(State::kQueued), 6);
}

}  // namespace
}  // namespace kalvex::relay
