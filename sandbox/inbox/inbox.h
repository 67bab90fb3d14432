// The inbox as one piece: its store, fault rule, event hub, outcome
// announcer and API, wired so that every change reaches the events.
#pragma once

#include "api.h"
#include "event_hub.h"
#include "fault_rule.h"
#include "outcome_announcer.h"
#include "server/exchange.h"
#include "store.h"

namespace kalvex::sandbox::inbox {

class Inbox {
  public:
    // Opens the store (throws StoreError). With `loopbackOnly`, the API
    // answers loopback host names only.
    Inbox(StoreSettings storeSettings, bool loopbackOnly);
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // What the gateway keeps its state in and takes its faults from.
    Store& MessageStore() { return store_; }
    FaultSwitch& Faults() { return faults_; }

    // Adds the API's and the page's routes.
    void AddRoutes(server::Router& router) { api_.AddRoutes(router); }

  private:
    Store store_;
    FaultSwitch faults_;
    EventHub hub_;
    OutcomeAnnouncer outcomes_;
    InboxApi api_;
};

}  // namespace kalvex::sandbox::inbox
