// One feed of the state's changes (messages, statuses, credit, the fault
// rule, the request log), each with a sequence number, heard in the order
// of their commits. A change is queued while the lock of its commit is
// held, so the queue is in commit order whichever thread commits; it is
// delivered once that lock is released. Thread-safe.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

namespace kalvex::sandbox::state {

class ChangeFeed {
  public:
    // What tells the listeners of one change, given its sequence number.
    using Delivery = std::function<void(std::uint64_t sequence)>;

    // Takes the next sequence number (from 1) and queues `delivery` under
    // it. Call with the commit's lock held.
    std::uint64_t Queue(Delivery delivery);

    // Runs every queued delivery, in order, on the calling thread (one
    // thread at a time). Call after releasing the commit's lock. A delivery
    // must not commit to the state itself.
    void Deliver();

    // The last sequence number given.
    std::uint64_t Last() const;

  private:
    struct Queued {
        std::uint64_t sequence = 0;
        Delivery delivery;
    };

    mutable std::mutex queueMutex_;  // guards the two below
    std::uint64_t last_ = 0;
    std::deque<Queued> queued_;
    std::mutex deliveryMutex_;  // held while deliveries run
};

}  // namespace kalvex::sandbox::state
