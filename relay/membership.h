// The relay as a member of the relays that share its queue: its name (the
// host and a random id, or `relay_name`), and a heartbeat thread that renews
// its lease on the queue (10 s, renewed every 3 s by default), makes the
// sending rows of relays whose lease lapsed unknown (once, logged and
// counted: their exchanges may have happened, so they are never sent
// again), and, when this relay's own lease was found lapsed or could not be
// renewed in time (the process was paused, the database partitioned away),
// makes the senders start no new exchange until it holds a new one. The
// exchanges under way still record their outcomes.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "changes.h"
#include "queue/queue.h"
#include "sending_health.h"

namespace kalvex::relay {

// "HOST-1a2b3c": the host's name (its first label, in the characters a
// name may hold) and six random hex digits, new at each start.
std::string DefaultRelayName();

struct MembershipSettings {
    std::string relay;                // this relay's name
    std::int64_t leaseMs = 10000;     // how long a renewal holds
    std::int64_t heartbeatMs = 3000;  // how often it is renewed
};

struct MembershipObservers {
    ChangeSink changed;                            // each lapsed relay's row made unknown
    std::function<void(std::size_t rows)> reaped;  // how many, after each round that made any
    std::function<void(const std::string&)> log;   // the lines about the heartbeat
};

class Membership {
  public:
    // `health` must outlive it.
    Membership(Queue& queue, MembershipSettings settings, SendingHealth& health,
               MembershipObservers observers, std::function<std::int64_t()> now);
    ~Membership();  // Stop()
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;

    // One round: renew the lease (a new one when it had lapsed), then reap
    // the lapsed relays' rows. Returns whether this relay holds its lease.
    bool Beat();
    // The heartbeat thread: a round every heartbeatMs.
    void Start();
    void RequestStop();
    void Stop();

    // The margin by which the relay stops counting on its lease before the
    // queue's clock ends it (clocks of two hosts differ a little).
    std::int64_t MarginMs() const { return settings_.leaseMs / 5; }

  private:
    void Run();
    void Log(const std::string& line);

    Queue& queue_;
    MembershipSettings settings_;
    SendingHealth& health_;
    MembershipObservers observers_;
    std::function<std::int64_t()> now_;
    // Until when the last renewal holds, by this relay's count (0: none yet).
    std::int64_t heldUntilMs_ = 0;
    std::int64_t renewedMs_ = 0;  // when the last renewal that held was asked for
    std::string lastError_;

    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kalvex::relay
