// The Alertmanager webhook's handler: the notification read, its messages
// queued through the group commit, the answer after the commit.
#include "alert_intake.h"

#include "alert_payload.h"
#include "http_answers.h"
#include "json_views.h"

namespace kalvex::relay {
namespace {

using nlohmann::json;

}  // namespace

AlertIntake::AlertIntake(GroupCommit& commit, std::map<std::string, AlertRoute> routes,
                         std::function<void(const std::string&)> log)
    : commit_(commit), routes_(std::move(routes)), log_(std::move(log)) {}

void AlertIntake::Handle(const std::shared_ptr<server::Exchange>& exchange) {
    constexpr std::string_view kPrefix = "/alertmanager/";
    const std::string name = server::PercentDecode(exchange->Request().path.substr(kPrefix.size()));
    const auto route = routes_.find(name);
    if (route == routes_.end()) {
        exchange->Respond(ErrorResponse(404, "no such route"));
        return;
    }
    ParsedNotification parsed = ParseNotification(exchange->Request().body);
    if (!parsed.notification) {
        exchange->Respond(ErrorResponse(400, "not an Alertmanager notification: " + parsed.error));
        return;
    }
    const Notification& notification = *parsed.notification;
    if (notification.Firing() == 0 && !route->second.sendResolved) {
        exchange->Respond(JsonResponse(200, json{{"ids", json::array()}, {"state", "ignored"}},
                                       "resolved, not sent"));
        return;
    }
    const AlertRoute& config = route->second;
    const AlertText text =
        config.textTemplate
            ? config.textTemplate->Render(notification, {config.maxParts, config.timeZone})
            : DefaultAlertText(notification, config.maxParts);
    if (text.cut && log_) {
        log_("route " + name + ": the text of group " + notification.groupKey + " was cut to fit " +
             std::to_string(config.maxParts) + " part(s)");
    }
    NewMessage message;
    message.recipients = config.recipients;
    message.text = text.text;
    message.summary = AlertSummary(notification);
    message.key = "alertmanager:" + name + ":" + NotificationIdentity(notification);
    message.keyWindowMs = config.retryWindowMs;
    message.expiresInMs = config.expiresInMs;
    message.route = name;
    message.fallback = config.fallback;
    message.fallbackAfterMs = config.fallbackAfterMs;
    commit_.Submit(std::move(message), [exchange](std::optional<Queued> queued,
                                                  const std::string& error) {
        if (!queued) {
            server::HttpResponse response =
                ErrorResponse(503, "not queued: " + error + "; nothing was kept");
            response.headers.emplace_back("Retry-After", "5");
            exchange->Respond(std::move(response));
            return;
        }
        exchange->Respond(
            JsonResponse(200, QueuedJson(*queued), queued->repeated ? "repeated" : "queued"));
    });
}

}  // namespace kalvex::relay
