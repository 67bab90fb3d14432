// The relay's metric families on the metrics registry, fed by the state
// changes, the send exchanges and the queue's depth.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "changes.h"
#include "gateway_refusal.h"
#include "metrics.h"
#include "outcome_table.h"
#include "queue/queue.h"
#include "sending_health.h"

namespace kalvex::relay {

class RelayMetrics {
  public:
    RelayMetrics();

    void Queued(std::size_t rows);
    void Changed(const Change& change);
    // A send exchange ended at `atMs` (the system clock's milliseconds).
    void Exchanged(SendOutcome outcome, double seconds, std::int64_t atMs);
    void Refused(messaging::GatewayRefusal refusal);
    // The routes a notification may name: their series show at zero.
    void Routes(const std::vector<std::string>& names);
    // A notification of `route`: "received" or "deduplicated".
    void Notification(const std::string& route, const char* what);
    // An error answer to a POST of messages or of a notification.
    void IntakeError(const char* endpoint, int status);
    // A configuration read again: taken or kept as it ran.
    void Reloaded(bool taken);
    void Merged(std::size_t rows);
    void Credit(double credit);
    // Sending waits for the account, or the queue cannot be written.
    void Health(const HealthStatus& status);
    // The text for GET /metrics, with the queue's depth measured now
    // (`nowMs`); a queue that cannot be read shows as kalvex_smsd_queue_up 0.
    std::string Render(Queue& queue, std::int64_t nowMs);
    // This relay's name (kalvex_smsd_relay_info{relay}); rows of relays
    // whose lease lapsed that it made unknown.
    void Relay(const std::string& name);
    void Reaped(std::size_t rows);

  private:
    Metrics registry_;
    Counter accepted_;
    Counter sent_;
    Counter states_;
    Counter merged_;
    Histogram latency_;
    Gauge depth_;
    Gauge oldest_;
    Gauge byState_;
    Gauge credit_;
    Gauge heldByCredit_;
    Gauge paused_;
    Gauge queueUp_;
    Counter received_;
    Counter deduplicated_;
    Counter intakeErrors_;
    Gauge lastAccepted_;
    Counter refusals_;
    Gauge reloadTaken_;
    Counter reloads_;
    Gauge relayInfo_;
    Gauge leaseHeld_;
    Counter reaped_;
    std::atomic<bool> queueWritable_{true};
};

}  // namespace kalvex::relay
