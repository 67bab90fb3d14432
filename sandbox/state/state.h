// The sandbox's state as one piece: the change feed, the store, the fault
// rule, the request log and the delivery announcer. The gateway and the inbox both use it
// and neither knows the other.
#pragma once

#include <memory>
#include <optional>

#include "change_feed.h"
#include "fault_rule.h"
#include "outcome_announcer.h"
#include "requests.h"
#include "store.h"

namespace kalvex::sandbox::state {

class State {
  public:
    // Opens the store (throws StoreError).
    explicit State(StoreSettings settings, Clock clock = {});
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    Store& MessageStore() { return store_; }
    FaultSwitch& Faults() { return faults_; }
    RequestLog& Requests() { return requests_; }
    ChangeFeed& Feed() { return *feed_; }

    // Starts the announcer's thread, once every listener is in place.
    void Start();
    // Ends it; before whatever its announcements reach goes.
    void Stop();

  private:
    std::shared_ptr<ChangeFeed> feed_;
    Store store_;
    FaultSwitch faults_;
    RequestLog requests_;
    std::optional<OutcomeAnnouncer> outcomes_;
};

}  // namespace kalvex::sandbox::state
