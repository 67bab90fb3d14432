// The operators' part of the relay's HTTP API: cancel a message not yet
// sent (POST /api/v1/messages/{id}/cancel: 200 with the row), resend one
// that ended without a confirmed delivery (POST .../resend: 201 with the
// new row and its Location), each 404 for an unknown id and 409 with the
// reason for a state that forbids it; and the routes with their recipients,
// rate and flood control's state (GET /api/v1/routes). The acts wait for
// the queue's commit on a line of their own, so no server thread waits.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "changes.h"
#include "flood.h"
#include "queue/queue.h"
#include "relay_config.h"
#include "server/exchange.h"
#include "server/router.h"

namespace kalvex::relay {

// A route as the operators' view shows it.
struct RouteView {
    std::string name;
    std::vector<std::string> recipients;
    std::optional<Rate> rate;
    std::string fallback;  // "" none
};

std::vector<RouteView> RouteViews(const RelayConfig& config);

struct OperatorSettings {
    // The routes now (the configuration may be reloaded).
    std::function<std::vector<RouteView>()> routes;
    ChangeSink changed;  // each act's change of state, for the log and the metrics
    std::function<std::int64_t()> now;
    // False (and answered 401) when the request lacks the token asked for.
    std::function<bool(const std::shared_ptr<server::Exchange>&)> authorized;
    std::size_t maxWaiting = 64;  // acts waiting for the line; more are answered 503
};

class OperatorApi {
  public:
    OperatorApi(Queue& queue, OperatorSettings settings);
    ~OperatorApi();  // Stop()
    OperatorApi(const OperatorApi&) = delete;
    OperatorApi& operator=(const OperatorApi&) = delete;

    void AddRoutes(server::Router& router);
    // Does the acts that wait and ends the line; later ones are answered 503.
    void Stop();

  private:
    using ExchangePtr = std::shared_ptr<server::Exchange>;
    enum class Act { kCancel, kResend };
    void PostAct(const ExchangePtr& exchange, Act act);
    void DoAct(const ExchangePtr& exchange, Act act, std::int64_t id);
    // Row `id` as it is after an act; nullopt when it cannot be read (the
    // act's answer must not say it failed once it is committed).
    std::optional<Delivery> ReadAfter(std::int64_t id);
    void GetRoutes(const ExchangePtr& exchange);
    void Run();

    Queue& queue_;
    OperatorSettings settings_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> waiting_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kalvex::relay
