// Numbering the state's changes and delivering them in commit order.
#include "change_feed.h"

#include <utility>

namespace kalvex::sandbox::state {

std::uint64_t ChangeFeed::Queue(Delivery delivery) {
    std::lock_guard<std::mutex> lock(queueMutex_);
    queued_.push_back({++last_, std::move(delivery)});
    return last_;
}

void ChangeFeed::Deliver() {
    // Held from taking an entry until its delivery has run; otherwise two threads could take
    // entries 1 and 2 and run them in the wrong order. queueMutex_ is released before each
    // delivery, so other threads can keep queueing meanwhile.
    std::lock_guard<std::mutex> delivering(deliveryMutex_);
    while (true) {
        Queued next;
        {
            std::lock_guard<std::mutex> lock(queueMutex_);
            if (queued_.empty()) {
                return;
            }
            next = std::move(queued_.front());
            queued_.pop_front();
        }
        if (next.delivery) {
            next.delivery(next.sequence);
        }
    }
}

std::uint64_t ChangeFeed::Last() const {
    std::lock_guard<std::mutex> lock(queueMutex_);
    return last_;
}

}  // namespace kalvex::sandbox::state
