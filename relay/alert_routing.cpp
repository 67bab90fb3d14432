// Routing a notification: recipients by severity, the text, quiet hours.
#include "alert_routing.h"

#include <algorithm>

#include "held_digest.h"
#include "recipients.h"

namespace kalvex::relay {
namespace {

// Only ASCII A to Z change, whatever the locale, so the bytes of a UTF-8 character pass through as
// they are. Taking each char as unsigned keeps bytes above 127 from turning negative in the
// comparison.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    });
    return text;
}

// The severities of the alerts with the notification's status, each once,
// in the order they came; "" for an alert without one.
// Alerts remembered as held at most (past it, none more is remembered).
constexpr std::size_t kMaxHeldFirings = 100000;

// An alert by its fingerprint, else by its labels.
std::string AlertKey(const Alert& alert) {
    if (!alert.fingerprint.empty()) {
        return alert.fingerprint;
    }
    std::string key;
    for (const auto& [name, value] : alert.labels) {
        // The map keeps labels sorted by name, so one label set gives one key whatever order the
        // body had them in.
        key += name + "=" + value + "\n";
    }
    return key;
}

std::vector<std::string> Severities(const Notification& notification) {
    const auto common = notification.commonLabels.find("severity");
    // A common label holds for the whole group, so it settles the answer without a look at the
    // single alerts.
    if (common != notification.commonLabels.end()) {
        return {Lower(common->second)};
    }
    std::vector<std::string> severities;
    for (const Alert& alert : notification.alerts) {
        // A firing notification may also list alerts that are already resolved; their severities
        // must not bring in recipients.
        if (alert.status != notification.status) {
            continue;
        }
        const auto it = alert.labels.find("severity");
        const std::string severity = it == alert.labels.end() ? "" : Lower(it->second);
        if (std::find(severities.begin(), severities.end(), severity) == severities.end()) {
            severities.push_back(severity);
        }
    }
    return severities;
}

}  // namespace

std::vector<std::string> AlertRecipients(const AlertRoute& route,
                                         const Notification& notification) {
    std::vector<std::string> recipients;
    const std::vector<std::string> severities = Severities(notification);
    for (const std::string& severity : severities) {
        const auto own = route.severityRecipients.find(severity);
        // With alerts of severities "critical" and "warning" and an own list for "critical" alone,
        // the result is that list followed by the route's general one. An alert without the label
        // looks up "" and normally lands on the general list too.
        const std::vector<std::string>& list =
            own != route.severityRecipients.end() ? own->second : route.recipients;
        recipients.insert(recipients.end(), list.begin(), list.end());
    }
    // Nothing listed has the notification's status, so no severity chose a list; the general
    // recipients still get the message.
    if (severities.empty()) {
        recipients = route.recipients;
    }
    return UniqueRecipients(recipients);
}

RoutedAlert RouteAlert(const std::string& name, const AlertRoute& route,
                       const Notification& notification, std::int64_t nowMs) {
    const AlertText text = route.textTemplate ? route.textTemplate->Render(
                                                    notification, {route.maxParts, route.timeZone})
                                              : DefaultAlertText(notification, route.maxParts);
    RoutedAlert routed;
    routed.cut = text.cut;
    NewMessage& message = routed.message;
    message.recipients = AlertRecipients(route, notification);
    message.text = text.text;
    message.summary = AlertsSummary(notification);
    // The route's name is part of the key, so one notification sent to two routes makes two
    // messages, while a repeat on the same route within `keyWindowMs` has the same key.
    message.key = "alertmanager:" + name + ":" + NotificationIdentity(notification);
    message.keyWindowMs = route.retryWindowMs;
    message.expiresInMs = route.expiresInMs;
    message.route = name;
    message.fallback = route.fallback;
    message.fallbackAfterMs = route.fallbackAfterMs;
    message.resendUnconfirmed = route.resendUnconfirmed;
    if (route.quiet) {
        const std::optional<std::int64_t> end = QuietEndMs(*route.quiet, route.timeZone, nowMs);
        if (end) {
            message.heldUntilMs = *end;
            message.holdWhy = "quiet " + QuietHoursText(*route.quiet) + " " + route.timeZone;
        }
    }
    return routed;
}

AlertRouter::AlertRouter(std::map<std::string, AlertRoute> routes) : routes_(std::move(routes)) {}

const AlertRoute* AlertRouter::Find(const std::string& name) const {
    const auto found = routes_.find(name);
    return found == routes_.end() ? nullptr : &found->second;
}

std::optional<RoutedAlert> AlertRouter::Route(const std::string& name,
                                              const Notification& notification,
                                              std::int64_t nowMs) {
    const AlertRoute* route = Find(name);
    // An unknown name gives the same nullopt as a resolution that is not sent; callers tell them
    // apart by asking Find() first.
    if (route == nullptr) {
        return std::nullopt;
    }
    RoutedAlert routed = RouteAlert(name, *route, notification, nowMs);
    const std::int64_t heldUntil = routed.message.heldUntilMs;
    // Such a route sends resolutions anyway, so it needs no memory of held firings and returns
    // before the lock.
    if (route->sendResolved) {
        return routed;
    }
    // The lock covers `heldFirings_` alone. `routes_` does not change after construction, so the
    // lookup and the rendering above run outside it.
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = heldFirings_.begin(); it != heldFirings_.end();) {
        // Entries of periods that have ended go first, for all routes, so they neither count
        // toward the limit nor match below.
        it = it->second <= nowMs ? heldFirings_.erase(it) : std::next(it);
    }
    if (notification.Firing() != 0) {
        for (const Alert& alert : notification.alerts) {
            if (heldUntil != 0 && alert.status == "firing" &&
                heldFirings_.size() < kMaxHeldFirings) {
                heldFirings_[{name, AlertKey(alert)}] = heldUntil;
            }
        }
        return routed;
    }
    for (const Alert& alert : notification.alerts) {
        const auto found = heldFirings_.find({name, AlertKey(alert)});
        // The ends must be equal: the firing has to be waiting for the same digest this resolution
        // would join. One match lets the whole notification through, and the entry stays, so a
        // repeated resolution passes too until the period ends.
        if (heldUntil != 0 && found != heldFirings_.end() && found->second == heldUntil) {
            return routed;
        }
    }
    return std::nullopt;
}

}  // namespace kalvex::relay
