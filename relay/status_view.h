// What the status page shows in one answer (GET /api/v1/status): the queue
// by state, the held groups and when each goes, the routes with their rate,
// flood-control buckets and quiet hours, the credit, the senders' health
// and the newest messages.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "queue/queue.h"
#include "relay_config.h"
#include "sending_health.h"

namespace kalvex::relay {

struct StatusSources {
    Queue& queue;
    // The configuration as it runs now (a reload may replace it).
    std::function<std::shared_ptr<const RelayConfig>()> config;
    std::function<HealthStatus()> health;
    std::function<std::optional<double>()> credit;  // the last one the gateway told
    std::function<std::int64_t()> now;              // the relay's clock
};

// Held rows read for the groups' summaries, at most.
constexpr std::size_t kStatusHeldRows = 1000;

// The status as JSON, with the `newest` messages (each with its number of
// attempts and its outcome: the report, or why the last attempt failed); throws QueueError when the
// queue cannot be read.
nlohmann::json StatusJson(const StatusSources& sources, std::size_t newest);

}  // namespace kalvex::relay
