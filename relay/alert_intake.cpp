// The Alertmanager webhook's handler: the notification read and routed, its
// messages queued through the group commit, the answer after the commit.
#include "alert_intake.h"

#include <algorithm>

#include <chrono>

#include "alert_payload.h"
#include "http_answers.h"
#include "json_views.h"

namespace kalvex::relay {
namespace {

using nlohmann::json;

std::int64_t SystemNowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

AlertIntake::AlertIntake(GroupCommit& commit, std::map<std::string, AlertRoute> routes,
                         std::function<void(const std::string&)> log, Now now)
    : commit_(commit),
      router_(std::move(routes)),
      log_(std::move(log)),
      now_(now ? std::move(now) : Now(SystemNowMs)) {}

void AlertIntake::Replace(std::map<std::string, AlertRoute> routes) {
    router_.Replace(std::move(routes));
}

void AlertIntake::Handle(const std::shared_ptr<server::Exchange>& exchange) {
    constexpr std::string_view kPrefix = "/alertmanager/";
    // The path must start with the prefix: substr throws std::out_of_range on a shorter one. The
    // name is decoded only after the prefix is cut off.
    const std::string name = server::PercentDecode(exchange->Request().path.substr(kPrefix.size()));
    // The shared pointer keeps this route alive to the end of the call, even if Replace installs
    // other routes meanwhile.
    const std::shared_ptr<const AlertRoute> route = router_.Find(name);
    if (route == nullptr) {
        exchange->Respond(ErrorResponse(404, "no such route"));
        return;
    }
    ParsedNotification parsed = ParseNotification(exchange->Request().body);
    if (!parsed.notification) {
        exchange->Respond(ErrorResponse(400, "not an Alertmanager notification: " + parsed.error));
        return;
    }
    const Notification& notification = *parsed.notification;
    // Counted only once the route is known and the body has parsed, so 404 and 400 answers are not
    // in "received".
    if (counted_) {
        counted_(name, "received");
    }
    std::optional<RoutedAlert> found = router_.Route(name, *route, notification, now_());
    if (!found) {
        // Still a 200, with no ids: nothing failed, and an error status could make Alertmanager
        // send it again.
        exchange->Respond(JsonResponse(200, json{{"ids", json::array()}, {"state", "ignored"}},
                                       "resolved, not sent"));
        return;
    }
    RoutedAlert& routed = *found;
    // A label or annotation may hold a NUL character (JSON allows it); no SMS
    // can carry it, and refusing the notification would lose the alert.
    for (std::string* text : {&routed.message.text, &routed.message.summary}) {
        text->erase(std::remove(text->begin(), text->end(), '\0'), text->end());
    }
    // Copied now because the message is moved into Submit below, and the callback needs the time
    // for its answer.
    const std::int64_t heldUntil = routed.message.heldUntilMs;
    if (routed.cut && log_) {
        log_("route " + name + ": the text of group " + notification.groupKey + " was cut to fit " +
             std::to_string(route->maxParts) + " part(s)");
    }
    // The answer is given in the callback, not when Handle returns. The captured shared pointer
    // keeps the exchange alive until then; `this` is a bare pointer, so the intake must outlive
    // every pending submit.
    commit_.Submit(std::move(routed.message), [this, exchange, name, heldUntil](
                                                  std::optional<Queued> queued,
                                                  const std::string& error) {
        if (!queued) {
            exchange->Respond(NotQueuedResponse(error));
            return;
        }
        if (queued->repeated && counted_) {
            counted_(name, "deduplicated");
        }
        json answer = QueuedJson(*queued);
        // A repeat queued nothing itself, so it keeps the state QueuedJson gave it. A heldUntil of
        // 0 means the message is not held.
        if (heldUntil != 0 && !queued->repeated) {
            answer["state"] = "held";
            answer["held_until"] = TimeJson(heldUntil);
        }
        exchange->Respond(JsonResponse(200, answer, queued->repeated ? "repeated" : "queued"));
    });
}

}  // namespace kalvex::relay
