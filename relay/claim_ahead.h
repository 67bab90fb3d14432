// ClaimAhead: one sender's writes to the queue (the outcomes of its last
// exchange, the start of its next one and the claims after, in one commit),
// made on a thread of its own, so that the sender connects to the gateway
// while the commit goes to disk, and learns a claim to send at once as soon
// as the queue has decided it. The request then waits for the commit
// (Durable()): a claim or a start whose commit failed was never made, and
// nothing of it is sent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "queue/queue.h"

namespace kalvex::relay {

class ClaimAhead {
  public:
    explicit ClaimAhead(Queue& queue);
    ~ClaimAhead();  // waits for a write under way, then ends the thread
    ClaimAhead(const ClaimAhead&) = delete;
    ClaimAhead& operator=(const ClaimAhead&) = delete;

    // Starts Queue::Advance(claimant, write); one write at a time
    // (Finish() the last one first).
    void Start(const std::string& claimant, SenderWrite write);
    // Waits until the write has decided its claim to send at once (returned
    // before it is durable; possibly empty), or has ended without one (none
    // asked for, or the write failed): null.
    const Claim* Decided();
    // Waits at most `atMost` for the write's commit: true once it is
    // durable with every row it was to start started; false when it failed,
    // did not start them, or is still under way.
    bool Durable(std::chrono::milliseconds atMost);

    struct Result {
        bool ok = false;
        Recorded recorded;  // with ok
        std::string error;  // without
    };
    // Waits for the write to end; what it did.
    const Result& Finish();

  private:
    void Run();

    Queue& queue_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stopping_ = false;
    // The write asked for, taken by the thread.
    bool asked_ = false;
    std::string claimant_;
    SenderWrite write_;
    // What it came to.
    bool decided_ = false;
    std::optional<Claim> claim_;
    bool done_ = false;
    Result result_;
    std::thread thread_;  // last: it uses the members above
};

}  // namespace kalvex::relay
