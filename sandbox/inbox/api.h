// The inbox's JSON API under /api/v1/ and its web page, as handlers of the
// server's plain-HTTP router. Every error is {"error": "..."} with status
// 400, 404, 405 or 413.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "event_hub.h"
#include "server/exchange.h"
#include "state_types.h"

namespace kalvex::sandbox::inbox {

class InboxApi {
  public:
    // With `loopbackOnly`, requests whose Host is not a loopback name are
    // refused, so that a web page elsewhere cannot reach the inbox through
    // a name that it points at 127.0.0.1. All three must outlive the API.
    InboxApi(Store& store, FaultSwitch& faults, EventHub& hub, bool loopbackOnly);
    ~InboxApi();
    InboxApi(const InboxApi&) = delete;
    InboxApi& operator=(const InboxApi&) = delete;

    // Adds the API's and the page's routes.
    void AddRoutes(server::Router& router);

    // One request under /api/v1/.
    void Handle(const std::shared_ptr<server::Exchange>& exchange);

    // Tells the events' streams and the waiting requests of `change`; the
    // store's listener.
    static void Announce(const Change& change, EventHub& hub, TimePoint now);
    // Tells the events' streams of the fault rule as it is now; the fault
    // switch's listener.
    static void AnnounceFault(const std::optional<FaultRule>& rule, std::uint64_t sequence,
                              EventHub& hub);

  private:
    struct Route;

    void ListMessages(const std::shared_ptr<server::Exchange>& exchange);
    void OpenEvents(const std::shared_ptr<server::Exchange>& exchange);
    void ServeAsset(const std::shared_ptr<server::Exchange>& exchange);
    // Whether the request may go on; answers it when not.
    bool Admitted(const std::shared_ptr<server::Exchange>& exchange) const;

    Store& store_;
    FaultSwitch& faults_;
    EventHub& hub_;
    const bool loopbackOnly_;
    std::vector<Route> routes_;
};

}  // namespace kalvex::sandbox::inbox
