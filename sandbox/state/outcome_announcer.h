// Tells of each message that reaches its outcome on its own, when its
// delivery time passes, so that the page shows it without asking. One
// thread waits for the next outcome time of all messages.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "store.h"

namespace kalvex::sandbox::state {

class OutcomeAnnouncer {
  public:
    // Calls `announce` for each message whose outcome time passes from now
    // on, on the announcer's thread. `store` must outlive the announcer.
    OutcomeAnnouncer(const Store& store, std::function<void(const StoredMessage&)> announce);
    ~OutcomeAnnouncer();
    OutcomeAnnouncer(const OutcomeAnnouncer&) = delete;
    OutcomeAnnouncer& operator=(const OutcomeAnnouncer&) = delete;

    // A message was stored: its outcome time may come before the one
    // waited for.
    void Wake();

  private:
    void Run();

    const Store& store_;
    const std::function<void(const StoredMessage&)> announce_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool woken_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kalvex::sandbox::state
