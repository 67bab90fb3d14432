// The queue's rows and answers as the relay's JSON API shows them.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <string>

#include "queue/queue.h"

namespace kalvex::relay {

// Milliseconds since the epoch as "2026-12-25T18:04:46.250Z"; null for 0.
nlohmann::json TimeJson(std::int64_t ms);

nlohmann::json DeliveryJson(const Delivery& row, bool withAttempts);
// A relay sharing the queue: {"name", "self", "started", "heartbeat",
// "lease_until", "lease_held", "claims"} (`self`: the relay answering).
nlohmann::json MemberJson(const Member& member, const std::string& self, std::int64_t nowMs);
// The 202 answer: {"ids": [...], "state": "queued"}.
nlohmann::json QueuedJson(const Queued& queued);
// {"error": message, "fields": {...}} (fields only when there are any).
nlohmann::json ErrorJson(const std::string& message,
                         const std::map<std::string, std::string>& fields = {});

}  // namespace kalvex::relay
