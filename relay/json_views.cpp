// The queue's rows, attempts and times as the JSON API shows them.
#include "json_views.h"

#include "utc_time.h"

namespace kalvex::relay {

using nlohmann::json;

// Turns queue rows, attempts, members and errors into nlohmann JSON objects. Times pass through
// TimeJson, so a stored 0 shows as null rather than as 1970. DeliveryJson keeps the same keys for
// each row and marks absent values with null; only "attempts" depends on the caller, which asks
// for it for a single message and not in listings.
json TimeJson(std::int64_t ms) {
    if (ms == 0) {
        return nullptr;
    }
    return messaging::IsoUtcTime(messaging::UtcClock::time_point(std::chrono::milliseconds(ms)));
}

json DeliveryJson(const Delivery& row, bool withAttempts) {
    // Both arms of each conditional are wrapped in json because they need one common type. Empty
    // texts and 0 ids count as absent: fallbackOf 0 gives null, 42 gives 42.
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
        {"resend_of", row.resendOf == 0 ? json(nullptr) : json(row.resendOf)},
        {"resent_as", row.resentAs == 0 ? json(nullptr) : json(row.resentAs)},
    };
    // dueMs is shown only in these two states; elsewhere the key stays, with null.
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

// The state is a fixed word, not read from the rows, also for a repeated request.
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

// lease_held needs a strictly later end: with leaseUntilMs 1000 it is false at nowMs 1000 and true
// at 999.
json MemberJson(const Member& member, const std::string& self, std::int64_t nowMs) {
    return json{{"name", member.name},
                {"self", member.name == self},
                {"started", TimeJson(member.startedMs)},
                {"heartbeat", TimeJson(member.heartbeatMs)},
                {"lease_until", TimeJson(member.leaseUntilMs)},
                {"lease_held", member.leaseUntilMs > nowMs},
                {"claims", member.claims}};
}

}  // namespace kalvex::relay
