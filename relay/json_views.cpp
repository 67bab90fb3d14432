#include "json_views.h"

#include <ctime>

namespace kalvex::relay {

using nlohmann::json;

json TimeJson(std::int64_t ms) {
    if (ms == 0) {
        return nullptr;
    }
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[40];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char millis[8];
    std::snprintf(millis, sizeof millis, ".%03dZ", static_cast<int>(ms % 1000));
    return std::string(text, length) + millis;
}

json DeliveryJson(const Delivery& row, bool withAttempts) {
    json view = {
        {"id", row.id},
        {"recipient", row.recipient},
        {"state", StateWord(row.state)},
        {"text", row.text},
        {"route", row.route.empty() ? json(nullptr) : json(row.route)},
        {"created_at", TimeJson(row.createdMs)},
        {"expires_at", TimeJson(row.expiresMs)},
        {"gateway_id", row.gatewayId.empty() ? json(nullptr) : json(row.gatewayId)},
        {"accepted_at", TimeJson(row.acceptedMs)},
        {"report", row.report.empty() ? json(nullptr) : json(row.report)},
        {"held", row.state == State::kHeld},
        {"fallback", row.fallback.empty() ? json(nullptr) : json(row.fallback)},
        {"fallback_of", row.fallbackOf == 0 ? json(nullptr) : json(row.fallbackOf)},
        {"fallback_id", row.fallbackId == 0 ? json(nullptr) : json(row.fallbackId)},
    };
    view["next_try_at"] = row.state == State::kQueued || row.state == State::kHeld
                              ? TimeJson(row.dueMs)
                              : json(nullptr);
    if (withAttempts) {
        json attempts = json::array();
        for (const Attempt& attempt : row.attempts) {
            attempts.push_back({{"at", TimeJson(attempt.atMs)},
                                {"kind", attempt.kind},
                                {"code", attempt.code},
                                {"error", attempt.error}});
        }
        view["attempts"] = std::move(attempts);
    }
    return view;
}

json QueuedJson(const Queued& queued) {
    return {{"ids", queued.ids}, {"state", "queued"}};
}

json ErrorJson(const std::string& message, const std::map<std::string, std::string>& fields) {
    json error = {{"error", message}};
    if (!fields.empty()) {
        error["fields"] = fields;
    }
    return error;
}

}  // namespace kalvex::relay
