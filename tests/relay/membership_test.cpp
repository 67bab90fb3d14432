// The relay's lease on the queue and the queue's failures, with the senders
// in process on a real SQLite queue against the TLS test peer: past its
// lease (or with it found lapsed) a relay starts no exchange, while the one
// under way still records its outcome; an outcome whose commit failed is
// kept and recorded once the queue can be written, before any new claim.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "membership.h"
#include "peer_target.h"
#include "queue/sqlite_queue.h"
#include "scratch_directory.h"
#include "senders.h"
#include "tls_peer.h"
#include "wall_ms.h"

namespace kalvex::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool WaitUntil(const std::function<bool()>& done, std::chrono::seconds timeout = 20s) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
        if (Clock::now() > deadline) {
            return false;
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

NewMessage Message(const std::string& text) {
    NewMessage message;
    message.recipients = {"601234567"};
    message.text = text;
    message.expiresInMs = 3600'000;
    return message;
}

const char* const kAccepted =
    "<id>123456789012</id><send_at>20300405090807</send_at><recipient>420601234567"
    "</recipient><price>1.25</price><credit>90.00</credit><status>0</status>";

SenderSettings OneSender(std::uint16_t port) {
    SenderSettings settings;
    settings.workers = 1;
    settings.target = test::PeerTarget(port);
    settings.account = Account{"kiwi", "kiwi"};
    settings.backoff = Backoff{10, 20};
    settings.idlePollMs = 20;
    settings.firstReportMs = 3600'000;
    return settings;
}

// Tries of a queue that failed, and the settling after, in milliseconds.
HealthSettings QuickQueueTries() {
    HealthSettings settings;
    settings.queueRetryFirstMs = 20;
    settings.queueRetryMaxMs = 40;
    settings.queueSettleMs = 50;
    return settings;
}

std::size_t Carrying(const test::TlsPeer& peer, const std::string& text) {
    std::size_t carrying = 0;
    for (const test::RecordedRequest& request : peer.Requests()) {
        carrying += request.body.find(text) != std::string::npos ? 1 : 0;
    }
    return carrying;
}

// A queue whose heartbeats fail (the database away) or find the lease
// lapsed, as the test says; every other call is the real queue's.
class SteeredHeartbeat : public SqliteQueue {
  public:
    using SqliteQueue::SqliteQueue;
    enum class Answer { kHeld, kLapsed, kFails };
    std::atomic<Answer> answer{Answer::kHeld};
    std::atomic<int> lapsedAnswers{0};

    bool Heartbeat(const std::string& relay, std::int64_t nowMs, std::int64_t leaseMs) override {
        switch (answer.load()) {
            case Answer::kFails:
                throw QueueError("could not connect to server");
            case Answer::kLapsed:
                ++lapsedAnswers;
                answer = Answer::kHeld;  // the call took a new lease
                return false;
            case Answer::kHeld:
                break;
        }
        return SqliteQueue::Heartbeat(relay, nowMs, leaseMs);
    }
};

// Renewals that fail until the lease is past: the relay holds no lease,
// /healthz says why, nothing is claimed or sent until a renewal holds
// again; the message then goes once.
TEST(RelayLease, NoExchangeStartsPastTheLease) {
    test::TlsPeer peer;
    peer.SetReply(test::Reply::Http(200, kAccepted));
    test::ScratchDirectory scratch;
    SteeredHeartbeat queue(scratch.Path() + "/queue.db");
    SendingHealth health(HealthSettings{}, nullptr);
    std::atomic<std::int64_t> clock{WallMs()};
    const auto now = [&clock] { return clock.load(); };
    Membership membership(queue, MembershipSettings{"db-host-1a2b3c", 10'000, 3'000}, health,
                          MembershipObservers{}, now);
    ASSERT_TRUE(membership.Beat());
    ASSERT_EQ(queue.Members(now()).size(), 1u);
    EXPECT_EQ(queue.Members(now())[0].name, "db-host-1a2b3c");

    queue.answer = SteeredHeartbeat::Answer::kFails;
    clock += 3'000;
    EXPECT_TRUE(membership.Beat()) << "one renewal that failed loses nothing yet";
    clock += 6'000;  // the lease, less its margin, is past
    EXPECT_FALSE(membership.Beat());
    EXPECT_FALSE(health.MayStart(now()));
    EXPECT_NE(health.Status().Problem().find("lease"), std::string::npos);
    EXPECT_NE(health.Status().Problem().find("could not connect"), std::string::npos);

    Senders senders(queue, OneSender(peer.Port()), health, SenderObservers{}, now);
    senders.Start();
    const std::int64_t id = queue.Add({Message("Disk full on db1")}, now())[0].ids[0];
    // A sender looks every 20 ms at most: many looks, and none may claim.
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(peer.Requests().size(), 0u);
    EXPECT_EQ(queue.Find(id)->state, State::kQueued);

    queue.answer = SteeredHeartbeat::Answer::kHeld;
    ASSERT_TRUE(membership.Beat());
    EXPECT_EQ(health.Status().Problem(), "");
    ASSERT_TRUE(WaitUntil([&] { return queue.Find(id)->state == State::kAccepted; }));
    senders.Stop();
    EXPECT_EQ(Carrying(peer, "Disk full on db1"), 1u);
}

// A renewal that finds the lease lapsed (another relay made this one's
// sending rows unknown): the loss is told, and the round takes a new lease.
TEST(RelayLease, ALapsedLeaseIsToldAndANewOneTaken) {
    test::ScratchDirectory scratch;
    SteeredHeartbeat queue(scratch.Path() + "/queue.db");
    std::vector<std::string> lines;
    SendingHealth health(HealthSettings{}, [&lines](const HealthStatus&, const std::string& line) {
        lines.push_back(line);
    });
    Membership membership(queue, MembershipSettings{"db-host-1a2b3c", 10'000, 3'000}, health,
                          MembershipObservers{}, WallMs);
    ASSERT_TRUE(membership.Beat());
    queue.answer = SteeredHeartbeat::Answer::kLapsed;
    EXPECT_TRUE(membership.Beat());
    EXPECT_EQ(queue.lapsedAnswers.load(), 1);
    EXPECT_TRUE(health.MayStart(WallMs()));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("lost its lease"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("again"), std::string::npos) << lines[1];
}

// The lease lapses while an exchange is under way (a long answer of the
// gateway): that exchange still records its outcome, and the message
// queued meanwhile waits until the lease is held again, then goes once.
TEST(RelayLease, TheExchangeUnderWayIsRecordedAndNoneStartsUntilANewLease) {
    test::TlsPeer peer;
    test::Reply slow = test::Reply::Http(200, kAccepted);
    slow.delayBefore = 600ms;
    peer.SetReply(slow);
    test::ScratchDirectory scratch;
    SqliteQueue queue(scratch.Path() + "/queue.db");
    SendingHealth health(HealthSettings{}, nullptr);
    health.LeaseHeld(WallMs() + 3600'000);
    Senders senders(queue, OneSender(peer.Port()), health, SenderObservers{}, WallMs);
    senders.Start();
    const std::int64_t first = queue.Add({Message("first")}, WallMs())[0].ids[0];
    ASSERT_TRUE(WaitUntil([&] { return peer.Requests().size() == 1; }));
    health.LeaseLost("no heartbeat committed for 10 s");
    const std::int64_t second = queue.Add({Message("second")}, WallMs())[0].ids[0];
    ASSERT_TRUE(WaitUntil([&] { return queue.Find(first)->state == State::kAccepted; }));
    EXPECT_EQ(queue.Find(first)->gatewayId, "123456789012");
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Carrying(peer, "second"), 0u) << "an exchange started without a lease";
    EXPECT_NE(queue.Find(second)->state, State::kSending);

    health.LeaseHeld(WallMs() + 3600'000);
    ASSERT_TRUE(WaitUntil([&] { return queue.Find(second)->state == State::kAccepted; }));
    senders.Stop();
    EXPECT_EQ(Carrying(peer, "first"), 1u);
    EXPECT_EQ(Carrying(peer, "second"), 1u);
}

// Every write of the senders fails for a while after the first exchange
// (the database went away): the outcome of that exchange is kept, and the
// first write that goes through records it, before or with the first claim
// after it; the message reserved meanwhile goes once, nothing twice.
class FailingForAWhile : public SqliteQueue {
  public:
    using SqliteQueue::SqliteQueue;
    std::atomic<bool> failing{false};
    std::atomic<int> failed{0};

    struct Seen {
        bool ok = false;
        bool records = false;  // it carried records
        bool claims = false;   // it claimed a row (at once or reserved)
    };
    std::vector<Seen> Writes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return writes_;
    }

    Recorded Advance(const std::string& claimant, const SenderWrite& write) override {
        if (failing) {
            ++failed;
            std::lock_guard<std::mutex> lock(mutex_);
            writes_.push_back(Seen{false, !write.records.empty(), false});
            throw QueueError("server closed the connection unexpectedly");
        }
        Recorded recorded = SqliteQueue::Advance(claimant, write);
        std::lock_guard<std::mutex> lock(mutex_);
        writes_.push_back(Seen{true, !write.records.empty(),
                               !recorded.next.Empty() || !recorded.reserved.Empty()});
        return recorded;
    }

  private:
    std::mutex mutex_;
    std::vector<Seen> writes_;
};

TEST(QueueAway, AnOutcomeIsKeptAndRecordedOnceTheQueueIsBack) {
    test::TlsPeer peer;
    peer.SetReply(test::Reply::Http(200, kAccepted));
    test::ScratchDirectory scratch;
    FailingForAWhile queue(scratch.Path() + "/queue.db");
    SendingHealth health(QuickQueueTries(), nullptr);
    SenderObservers observers;
    std::atomic<int> exchanges{0};
    observers.exchanged = [&](SendOutcome, double) {
        // The first exchange's outcome meets a queue that went away.
        if (++exchanges == 1) {
            queue.failing = true;
        }
    };
    Senders senders(queue, OneSender(peer.Port()), health, observers, WallMs);
    const std::vector<Queued> queued =
        queue.Add({Message("one"), Message("two"), Message("three")}, WallMs());
    senders.Start();
    ASSERT_TRUE(WaitUntil([&] { return queue.failed >= 3; }));
    EXPECT_NE(health.Status().Problem().find("server closed"), std::string::npos);
    EXPECT_EQ(Carrying(peer, "two"), 0u) << "sent on a claim never committed";
    queue.failing = false;
    ASSERT_TRUE(WaitUntil([&] {
        for (const Queued& one : queued) {
            if (queue.Find(one.ids[0])->state != State::kAccepted) {
                return false;
            }
        }
        return true;
    }));
    senders.Stop();
    for (const char* text : {"one", "two", "three"}) {
        EXPECT_EQ(Carrying(peer, text), 1u) << text;
    }
    const Delivery first = *queue.Find(queued[0].ids[0]);
    EXPECT_EQ(first.gatewayId, "123456789012");
    // The first write that went through after the failures carried the
    // kept outcome; none claimed before it.
    const std::vector<FailingForAWhile::Seen> writes = queue.Writes();
    std::size_t i = 0;
    while (i < writes.size() && writes[i].ok) {
        ++i;
    }
    ASSERT_LT(i, writes.size());
    while (i < writes.size() && !writes[i].ok) {
        EXPECT_TRUE(writes[i].records) << "write " << i << " dropped the outcome";
        ++i;
    }
    ASSERT_LT(i, writes.size());
    EXPECT_TRUE(writes[i].records) << "the first write after the failure left the outcome out";
}

// The connection breaks as the sender's first claim commits: the commit
// held, but the sender sees a failure (a shared database's doubt). The rows
// it claimed there, never sent, must not stay sending for ever: they wait
// queued again and go once.
class CommitsThenFails : public SqliteQueue {
  public:
    using SqliteQueue::SqliteQueue;
    std::atomic<bool> broke{false};

    Recorded Advance(const std::string& claimant, const SenderWrite& write) override {
        Recorded recorded = SqliteQueue::Advance(claimant, write);
        if ((write.next || write.reserve) && !broke.exchange(true)) {
            throw QueueUnavailable("server closed the connection unexpectedly");
        }
        return recorded;
    }
};

TEST(QueueAway, RowsClaimedInACommitThatSeemedToFailGoOnce) {
    test::TlsPeer peer;
    peer.SetReply(test::Reply::Http(200, kAccepted));
    test::ScratchDirectory scratch;
    CommitsThenFails queue(scratch.Path() + "/queue.db");
    SendingHealth health(QuickQueueTries(), nullptr);
    const std::vector<Queued> queued = queue.Add({Message("one"), Message("two")}, WallMs());
    Senders senders(queue, OneSender(peer.Port()), health, SenderObservers{}, WallMs);
    senders.Start();
    const bool sent = WaitUntil([&] {
        for (const Queued& one : queued) {
            if (queue.Find(one.ids[0])->state != State::kAccepted) {
                return false;
            }
        }
        return true;
    });
    senders.Stop();
    ASSERT_TRUE(queue.broke.load());
    EXPECT_TRUE(sent) << StateWord(queue.Find(queued[0].ids[0])->state) << " "
                      << StateWord(queue.Find(queued[1].ids[0])->state);
    EXPECT_EQ(Carrying(peer, "one"), 1u);
    EXPECT_EQ(Carrying(peer, "two"), 1u);
}

}  // namespace
}  // namespace kalvex::relay
