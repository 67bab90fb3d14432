// The senders in process, on a real SQLite queue, against the TLS test peer:
// an exchange connects while the commit that claims or starts it goes to
// disk, and its request leaves only once that commit is durable; what a
// crash leaves of a reserved claim. A queue that is the real one with its
// commits made to fail or to take long stands for a disk that fails or
// stalls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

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

// Which write of a sender is made to fail or to take long: the first that
// claims a message to send at once, or the first that starts a message the
// sender reserved in an earlier one.
enum class Faulted { kClaimNow, kStart };

// That write fails inside its commit (SQLite rolls it back), or becomes
// durable only `delay` after SQLite's commit returned.
class SlowOrFailingCommits : public SqliteQueue {
  public:
    SlowOrFailingCommits(const std::string& path, Faulted which, bool fail,
                         std::chrono::milliseconds delay)
        : SqliteQueue(path), which_(which), fail_(fail), delay_(delay) {}

    Recorded Advance(const std::string& claimant, const SenderWrite& write) override {
        const bool match =
            which_ == Faulted::kClaimNow ? write.next.has_value() : !write.starting.empty();
        if (!match || faulted_.exchange(true)) {
            return SqliteQueue::Advance(claimant, write);
        }
        SenderWrite faulty = write;
        if (fail_) {
            std::optional<ClaimRequest>& claim =
                which_ == Faulted::kClaimNow ? faulty.next : faulty.reserve;
            if (!claim) {
                throw std::logic_error("the faulted write claims nothing");
            }
            claim->decided = [told = claim->decided](const Claim& decided) {
                if (told) {
                    told(decided);
                }
                throw QueueError("disk I/O error");  // thrown inside the write
            };
        }
        Recorded recorded = SqliteQueue::Advance(claimant, faulty);
        std::this_thread::sleep_for(delay_);
        durableAt_ = Clock::now();
        return recorded;
    }

    // When the slow write was durable.
    Clock::time_point DurableAt() const { return durableAt_; }

  private:
    const Faulted which_;
    const bool fail_;
    const std::chrono::milliseconds delay_;
    std::atomic<bool> faulted_{false};
    std::atomic<Clock::time_point> durableAt_{};
};

NewMessage Message(const std::string& text) {
    NewMessage message;
    message.recipients = {"601234567"};
    message.text = text;
    message.expiresInMs = 3600'000;
    return message;
}

struct CommitCase {
    const char* name;
    Faulted which;
    bool fail;                        // the write fails
    std::chrono::milliseconds delay;  // or is durable only this long after
    std::int64_t commitWaitMs;        // how long a request waits for it
    std::size_t emptyConnections;     // connections that carried no byte
    std::size_t sends[2];             // send attempts recorded for each message
    friend std::ostream& operator<<(std::ostream& out, const CommitCase& c) {
        return out << c.name;
    }
};

class SenderCommit : public testing::TestWithParam<CommitCase> {};

// Two messages: the first is claimed to go at once, the second reserved in
// the same write and started in the next. Whatever a write does, each
// message reaches the gateway once, and a request held back left nothing
// on the connection it had made.
TEST_P(SenderCommit, TheRequestWaitsForIt) {
    const CommitCase& c = GetParam();
    test::TlsPeer peer;
    peer.SetReply(test::Reply::Http(
        200,
        "<id>123456789012</id><send_at>20300405090807</send_at><recipient>420601234567"
        "</recipient><price>1.25</price><credit>90.00</credit><status>0</status>"));
    test::ScratchDirectory scratch;
    SlowOrFailingCommits queue(scratch.Path() + "/queue.db", c.which, c.fail, c.delay);
    const std::vector<Queued> queued =
        queue.Add({Message("Disk full on db1"), Message("Disk full on db2")}, WallMs());
    const std::int64_t ids[2] = {queued.at(0).ids.at(0), queued.at(1).ids.at(0)};

    SenderSettings settings;
    settings.workers = 1;
    settings.target = test::PeerTarget(peer.Port());
    settings.account = Account{"kiwi", "kiwi"};
    settings.backoff = Backoff{10, 20};
    settings.idlePollMs = 20;
    settings.firstReportMs = 3600'000;
    settings.commitWaitMs = c.commitWaitMs;
    SendingHealth health(HealthSettings{}, nullptr);
    Senders senders(queue, settings, health, SenderObservers{}, WallMs);
    senders.Start();
    const auto accepted = [&] {
        for (const std::int64_t id : ids) {
            const std::optional<Delivery> row = queue.Find(id);
            if (!row || row->state != State::kAccepted) {
                return false;
            }
        }
        return true;
    };
    const auto deadline = Clock::now() + 20s;
    while (!accepted() && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    senders.Stop();

    ASSERT_TRUE(accepted());
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    for (int i = 0; i < 2; ++i) {
        const std::string text = "Disk full on db" + std::to_string(i + 1);
        std::size_t carrying = 0;
        for (const test::RecordedRequest& request : requests) {
            if (request.body.find(text) != std::string::npos) {
                ++carrying;
                if (!c.fail && i == (c.which == Faulted::kClaimNow ? 0 : 1)) {
                    EXPECT_GT(request.arrived, queue.DurableAt()) << "sent before its commit";
                }
            }
        }
        EXPECT_EQ(carrying, 1u) << text;
        std::size_t sends = 0;
        const Delivery row = *queue.Find(ids[i]);
        for (const Attempt& attempt : row.attempts) {
            sends += attempt.kind == "send" ? 1 : 0;
        }
        EXPECT_EQ(sends, c.sends[i]) << text;
    }
    // A commit that fails may fail before its exchange has connected, or
    // while it still shakes hands: then there is no empty connection to see.
    ASSERT_TRUE(peer.WaitForConnections(2 + (c.fail ? 0 : c.emptyConnections), 20s));
    std::size_t empty = 0;
    for (const test::SeenConnection& seen : peer.Connections()) {
        if (seen.bytesReceived == 0) {
            ++empty;
        } else {
            EXPECT_TRUE(seen.handshake);
        }
    }
    if (c.fail) {
        EXPECT_LE(empty, c.emptyConnections);
    } else {
        EXPECT_EQ(empty, c.emptyConnections);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SenderCommit,
    testing::Values(
        CommitCase{"claim_fails", Faulted::kClaimNow, true, 0ms, 5000, 1, {1, 1}},
        CommitCase{
            "claim_slower_than_the_handshake", Faulted::kClaimNow, false, 300ms, 5000, 0, {1, 1}},
        CommitCase{"claim_slower_than_the_wait", Faulted::kClaimNow, false, 300ms, 50, 1, {2, 1}},
        CommitCase{"start_fails", Faulted::kStart, true, 0ms, 5000, 1, {1, 1}},
        CommitCase{
            "start_slower_than_the_handshake", Faulted::kStart, false, 300ms, 5000, 0, {1, 1}},
        CommitCase{"start_slower_than_the_wait", Faulted::kStart, false, 300ms, 50, 1, {1, 2}}),
    [](const testing::TestParamInfo<CommitCase>& info) { return info.param.name; });

// After a crash, a row a sender had reserved but not started waits again
// (nothing of it went out), its charge given back; the row whose exchange
// had started may have been sent, and is unknown.
TEST(SenderCommit, ACrashQueuesReservedRowsAgainAndLeavesStartedOnesUnknown) {
    test::ScratchDirectory scratch;
    const std::string path = scratch.Path() + "/queue.db";
    const std::int64_t now = WallMs();
    std::int64_t started = 0;
    std::int64_t reserved = 0;
    {
        SqliteQueue queue(path);
        queue.Add({Message("one"), Message("two")}, now);
        SenderWrite write;
        write.next = ClaimRequest{now, "s/0", 60'000};
        write.reserve = ClaimRequest{now, "s/0", 60'000};
        const Recorded recorded = queue.Advance("s/0", write);
        ASSERT_EQ(recorded.next.rows.size(), 1u);
        ASSERT_EQ(recorded.reserved.rows.size(), 1u);
        started = recorded.next.rows[0].id;
        reserved = recorded.reserved.rows[0].id;
        EXPECT_EQ(queue.Find(reserved)->state, State::kSending);
    }
    SqliteQueue queue(path);
    const std::vector<Delivery> unknown = queue.RecoverSending(now + 1);
    ASSERT_EQ(unknown.size(), 1u);
    EXPECT_EQ(unknown[0].id, started);
    EXPECT_EQ(queue.Find(started)->state, State::kUnknown);
    const Delivery again = *queue.Find(reserved);
    EXPECT_EQ(again.state, State::kQueued);
    EXPECT_EQ(again.claimedBy, "");
    const Claim claim = queue.ClaimSend(ClaimRequest{now + 2, "s/1", 60'000});
    ASSERT_EQ(claim.rows.size(), 1u);
    EXPECT_EQ(claim.rows[0].id, reserved);
}

}  // namespace
}  // namespace kalvex::relay
