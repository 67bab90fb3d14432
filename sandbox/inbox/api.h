// The inbox's JSON API under /api/v1/, its metrics and its web page, as
// handlers of the server's plain-HTTP router. Every error is JSON,
// {"error": "..."}, the router's own (404, 405, 413, ...) too; HEAD is
// answered for every GET route.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "event_hub.h"
#include "server/exchange.h"
#include "state_types.h"

namespace kalvex::sandbox::inbox {

// Who may use the API when it listens beyond the loopback interface.
struct AccessRule {
    // The Host names (lower case, without the port) requests may carry;
    // empty: loopback names only.
    std::vector<std::string> hostNames;
    // The token that a Bearer header, or the cookie set by POST
    // /api/v1/login, must carry; nullopt: no login.
    std::optional<std::string> token;
};

class InboxApi {
  public:
    // Every reference must outlive the API.
    InboxApi(Store& store, FaultSwitch& faults, RequestLog& requests, EventHub& hub,
             AccessRule access);
    ~InboxApi();
    InboxApi(const InboxApi&) = delete;
    InboxApi& operator=(const InboxApi&) = delete;

    // Adds the API's, the metrics' and the page's routes, and words the
    // router's errors in JSON.
    void AddRoutes(server::Router& router);

    // Tells the events' streams and the waiting requests of `change`; the
    // store's listener.
    static void Announce(const Change& change, EventHub& hub, TimePoint now);
    // Tells the events' streams of the fault rule as it is now; the fault
    // switch's listener.
    static void AnnounceFault(const std::optional<FaultRule>& rule, std::uint64_t sequence,
                              EventHub& hub);
    // Tells the events' streams of a new entry of the request log.
    static void AnnounceRequest(const RequestEntry& entry, std::uint64_t sequence, EventHub& hub);

  private:
    using ExchangePtr = std::shared_ptr<server::Exchange>;
    using Handler = std::function<void(const ExchangePtr&)>;

    // Adds one route whose handler runs once the request is admitted and
    // its query names only `parameters`.
    void Add(server::Router& router, const char* method, const std::string& pattern,
             std::vector<std::string> parameters, Handler handler, bool needsLogin = true);

    void ListMessages(const ExchangePtr& exchange);
    void ListRequests(const ExchangePtr& exchange);
    void SetStatus(const ExchangePtr& exchange);
    void SetCredit(const ExchangePtr& exchange);
    void SetFaults(const ExchangePtr& exchange);
    void OpenEvents(const ExchangePtr& exchange);
    void ServeMetrics(const ExchangePtr& exchange);
    void ServeAsset(const ExchangePtr& exchange);
    void LogIn(const ExchangePtr& exchange);
    void LogOut(const ExchangePtr& exchange);
    // Whether the request may go on; answers it when not.
    bool Admitted(const ExchangePtr& exchange, bool needsLogin) const;
    bool LoggedIn(const server::HttpRequest& request) const;

    Store& store_;
    FaultSwitch& faults_;
    RequestLog& requests_;
    EventHub& hub_;
    const AccessRule access_;
    // The cookies' values given by POST /api/v1/login: random, never the
    // token itself.
    mutable std::mutex sessionsMutex_;
    std::set<std::string> sessions_;
};

}  // namespace kalvex::sandbox::inbox
