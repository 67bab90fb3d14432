// The relay's HTTP API on the server's router: messages in (checked, put in
// the group commit and answered 202 only after their commit), the rows and
// their attempts out, the health check and the metrics, and the
// Alertmanager webhook. Beyond loopback every route but /healthz asks for
// the bearer token (the scheme in any case). A POST body must come as
// Content-Type: application/json (415 otherwise).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "group_commit.h"
#include "queue/queue.h"
#include "server/exchange.h"

namespace kalvex::relay {

class AlertIntake;

struct IntakeSettings {
    std::string bearerToken;   // "": none asked for (loopback)
    std::size_t maxParts = 0;  // SMS parts a message may take as sent; 0: no limit
    // Why messages cannot go out now, for /healthz ("" when they can).
    std::function<std::string()> problem;
    // When given, the part limit now (a reloaded configuration), instead of maxParts.
    std::function<std::size_t()> maxPartsNow;
    // Each error answer (400 and up) to a POST of messages or of a
    // notification: `endpoint` is "messages" or "alertmanager".
    std::function<void(const char* endpoint, int status)> intakeError;
    std::function<std::int64_t()> now;  // the queue's clock; null: the system's
    // This relay's name among those sharing the queue, for GET /api/v1/relays.
    std::string relay;
};

class Intake {
  public:
    // `metricsText` renders the metrics; `alerts` (may be null) handles the
    // webhook. All must outlive the routes.
    Intake(Queue& queue, GroupCommit& commit, std::function<std::string()> metricsText,
           AlertIntake* alerts, IntakeSettings settings);

    void AddRoutes(server::Router& router);

    using ExchangePtr = std::shared_ptr<server::Exchange>;
    // `exchange` with its error answers counted under `endpoint` (intakeError).
    ExchangePtr Watched(ExchangePtr exchange, const char* endpoint) const;
    // False (and answered 401) when the bearer token is asked for and missing.
    bool Authorized(const ExchangePtr& exchange) const;

  private:
    // False (and answered 415) when a body does not say it is JSON.
    bool JsonBody(const ExchangePtr& exchange) const;
    void PostMessage(const ExchangePtr& exchange);
    void GetMessages(const ExchangePtr& exchange);
    void GetHealth(const ExchangePtr& exchange);
    void GetMetrics(const ExchangePtr& exchange);
    void GetRelays(const ExchangePtr& exchange);
    void PostAlerts(const ExchangePtr& exchange);

    Queue& queue_;
    GroupCommit& commit_;
    std::function<std::string()> metricsText_;
    AlertIntake* alerts_;
    IntakeSettings settings_;
};

}  // namespace kalvex::relay
