// The senders in process, on a real SQLite queue, against the TLS test peer:
// an exchange connects while its claim's commit goes to disk, and its
// request leaves only once that commit is durable. A queue that is the real
// one with its commits made to fail or to take long stands for a disk that
// fails or stalls.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "peer_target.h"
#include "queue/sqlite_queue.h"
#include "scratch_directory.h"
#include "senders.h"
#include "tls_peer.h"

namespace kalvex::relay {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

std::int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The first claim's commit fails after the claim was decided, or becomes
// durable only `delay` after SQLite's commit returned.
class SlowOrFailingCommits : public SqliteQueue {
  public:
    SlowOrFailingCommits(const std::string& path, bool fail, std::chrono::milliseconds delay)
        : SqliteQueue(path), fail_(fail), delay_(delay) {}

    Recorded RecordSends(const std::string& claimant, const std::vector<SendRecord>& records,
                         const std::optional<ClaimRequest>& next) override {
        if (!next || faulted_.exchange(true)) {
            return SqliteQueue::RecordSends(claimant, records, next);
        }
        std::optional<ClaimRequest> request = next;
        if (fail_) {
            // Thrown inside the write: SQLite rolls the claim back.
            request->decided = [told = next->decided](const Claim& claim) {
                told(claim);
                throw QueueError("disk I/O error");
            };
        }
        Recorded recorded = SqliteQueue::RecordSends(claimant, records, request);
        std::this_thread::sleep_for(delay_);
        durableAt_ = Clock::now();
        return recorded;
    }

    // When the slow commit was durable.
    Clock::time_point DurableAt() const { return durableAt_; }

  private:
    const bool fail_;
    const std::chrono::milliseconds delay_;
    std::atomic<bool> faulted_{false};
    std::atomic<Clock::time_point> durableAt_{};
};

struct CommitCase {
    const char* name;
    bool fail;                        // the first claim's commit fails
    std::chrono::milliseconds delay;  // or is durable only this long after
    std::int64_t commitWaitMs;        // how long a request waits for it
    std::size_t emptyConnections;     // connections that carried no byte
    std::size_t sends;                // send attempts recorded
    friend std::ostream& operator<<(std::ostream& out, const CommitCase& c) {
        return out << c.name;
    }
};

class ClaimCommit : public testing::TestWithParam<CommitCase> {};

// Whatever the commit does, the message reaches the gateway once; a request
// that was held back left nothing on the connection it had made.
TEST_P(ClaimCommit, TheRequestWaitsForIt) {
    const CommitCase& c = GetParam();
    test::TlsPeer peer;
    peer.SetReply(test::Reply::Http(
        200,
        "<id>123456789012</id><send_at>20300405090807</send_at><recipient>420601234567"
        "</recipient><price>1.25</price><credit>90.00</credit><status>0</status>"));
    test::ScratchDirectory scratch;
    SlowOrFailingCommits queue(scratch.Path() + "/queue.db", c.fail, c.delay);
    NewMessage message;
    message.recipients = {"601234567"};
    message.text = "Disk full on db1";
    message.expiresInMs = 3600'000;
    const std::int64_t id = queue.Add({message}, WallMs()).at(0).ids.at(0);

    SenderSettings settings;
    settings.workers = 1;
    settings.target = test::PeerTarget(peer.Port());
    settings.account = Account{"kiwi", "kiwi"};
    settings.backoff = Backoff{10, 20};
    settings.idlePollMs = 20;
    settings.firstReportMs = 3600'000;
    settings.commitWaitMs = c.commitWaitMs;
    Senders senders(queue, settings, SenderObservers{}, WallMs);
    senders.Start();
    const auto deadline = Clock::now() + 20s;
    std::optional<Delivery> row;
    while ((!(row = queue.Find(id)) || row->state != State::kAccepted) && Clock::now() < deadline) {
        std::this_thread::sleep_for(5ms);
    }
    senders.Stop();

    ASSERT_TRUE(row);
    EXPECT_EQ(row->state, State::kAccepted);
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_NE(requests[0].body.find("Disk full on db1"), std::string::npos);
    if (!c.fail) {
        EXPECT_GT(requests[0].arrived, queue.DurableAt());
    }
    ASSERT_TRUE(peer.WaitForConnections(1 + c.emptyConnections, 20s));
    std::size_t empty = 0;
    for (const test::SeenConnection& seen : peer.Connections()) {
        EXPECT_TRUE(seen.handshake);
        empty += seen.bytesReceived == 0 ? 1 : 0;
    }
    EXPECT_EQ(empty, c.emptyConnections);
    std::size_t sends = 0;
    for (const Attempt& attempt : row->attempts) {
        sends += attempt.kind == "send" ? 1 : 0;
    }
    EXPECT_EQ(sends, c.sends);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ClaimCommit,
    testing::Values(CommitCase{"fails_after_the_claim", true, 0ms, 5000, 1, 1},
                    CommitCase{"slower_than_the_handshake", false, 300ms, 5000, 0, 1},
                    CommitCase{"slower_than_the_wait", false, 300ms, 50, 1, 2}),
    [](const testing::TestParamInfo<CommitCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kalvex::relay
