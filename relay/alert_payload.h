// The notification Alertmanager posts to a webhook receiver (payload version
// "4"), read from its JSON body, and the identity by which a repeat of the
// same notification is known.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kalvex::relay {

using LabelSet = std::map<std::string, std::string>;

struct Alert {
    std::string status;  // "firing" or "resolved"
    LabelSet labels;
    LabelSet annotations;
    std::string startsAt;  // RFC 3339, as Alertmanager wrote it
    std::string endsAt;
    std::string generatorURL;
    std::string fingerprint;  // "" when the sender gave none
};

struct Notification {
    std::string receiver;
    std::string status;  // "firing" when any alert fires, else "resolved"
    std::vector<Alert> alerts;
    LabelSet groupLabels;
    LabelSet commonLabels;
    LabelSet commonAnnotations;
    std::string externalURL;
    std::string groupKey;
    long long truncatedAlerts = 0;  // alerts left out by the receiver's max_alerts

    std::size_t Firing() const;    // alerts with status "firing"
    std::size_t Resolved() const;  // alerts with status "resolved"
};

struct ParsedNotification {
    std::optional<Notification> notification;
    std::string error;  // why the body is no notification, naming the field
};

// The notification in `body`. Refused: a body that is not a JSON object, a
// version other than "4", a status other than "firing" or "resolved", an
// alert that is no object or has none of its labels, and a field of the
// wrong type ("alerts[2].labels.job: expected a string"). Fields this
// relay does not read are ignored.
ParsedNotification ParseNotification(const std::string& body);

// 64 hex digits that are the same for two notifications with the same group
// key, status and alerts (each alert by its fingerprint, or its labels when
// it has none, its status and its start; in any order; and the count of
// alerts left out), and differ when any of these differs. A firing alert's end is left out:
// Prometheus moves it forward each time it re-sends the alert.
std::string NotificationIdentity(const Notification& notification);

}  // namespace kalvex::relay
