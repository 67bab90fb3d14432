// The inbox as one piece: its event hub and API over the state, wired so
// that every change of the state reaches the events.
#pragma once

#include "api.h"
#include "event_hub.h"
#include "server/exchange.h"
#include "state/state.h"
#include "state_types.h"

namespace kalvex::sandbox::inbox {

class Inbox {
  public:
    // `state` must outlive the inbox.
    Inbox(state::State& state, AccessRule access);
    Inbox(const Inbox&) = delete;
    Inbox& operator=(const Inbox&) = delete;

    // Adds the API's and the page's routes.
    void AddRoutes(server::Router& router) { api_.AddRoutes(router); }

    // Ends the event hub's thread; before the server it writes to goes.
    void Stop() { hub_.Stop(); }

  private:
    EventHub hub_;
    InboxApi api_;
};

}  // namespace kalvex::sandbox::inbox
