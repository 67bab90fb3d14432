// Reading Alertmanager's webhook body and computing a notification's identity.
#include "alert_payload.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "digest.h"

namespace kalvex::relay {
namespace {

using nlohmann::json;

// Reads the fields of one JSON object, keeping the first problem found.
class Reader {
  public:
    // The object and the error string are held by reference and must outlive the reader.
    // ParseNotification and ReadAlert pass the same string to their readers, so the first problem
    // in the whole body is the one reported.
    Reader(const json& object, std::string where, std::string& error)
        : object_(object), where_(std::move(where)), error_(error) {}

    // The string member `name`; "" when it is missing or null.
    std::string String(const char* name, bool required = false) {
        const json* value = Member(name, required);
        // Member has already reported a required member that is missing, so there is nothing to
        // add here.
        if (value == nullptr) {
            return "";
        }
        if (!value->is_string()) {
            Fail(Path(name) + ": expected a string");
            return "";
        }
        return value->get<std::string>();
    }

    // The object member `name` of strings to strings.
    LabelSet Labels(const char* name, bool required = false) {
        LabelSet labels;
        const json* value = Member(name, required);
        if (value == nullptr) {
            return labels;
        }
        if (!value->is_object()) {
            Fail(Path(name) + ": expected an object of strings");
            return labels;
        }
        // The first value that is not a string ends the loop. The labels read so far are returned,
        // but the error set here makes ParseNotification drop the notification.
        for (const auto& [key, item] : value->items()) {
            if (!item.is_string()) {
                Fail(Path(name) + "." + key + ": expected a string");
                return labels;
            }
            labels.emplace(key, item.get<std::string>());
        }
        return labels;
    }

    long long Count(const char* name) {
        const json* value = Member(name, false);
        if (value == nullptr) {
            return 0;
        }
        // A number written with a fraction, such as 1.0, is refused as well, since the parser
        // stores it as floating point.
        if (!value->is_number_integer() || value->get<long long>() < 0) {
            Fail(Path(name) + ": expected a count");
            return 0;
        }
        return value->get<long long>();
    }

    // A null counts as missing. The pointer returned leads into the object being read, so it is
    // valid only as long as that document is.
    const json* Member(const char* name, bool required) {
        const auto it = object_.find(name);
        if (it == object_.end() || it->is_null()) {
            if (required) {
                Fail(Path(name) + ": missing");
            }
            return nullptr;
        }
        return &*it;
    }

    void Fail(const std::string& problem) {
        // Later problems are often only a result of the first, so they do not replace it.
        if (error_.empty()) {
            error_ = problem;
        }
    }

    // Within an alert the path reads "alerts[2].status"; at the top level, where where_ is empty,
    // it is just "status".
    std::string Path(const char* name) const { return where_.empty() ? name : where_ + "." + name; }

  private:
    const json& object_;
    std::string where_;
    std::string& error_;
};

bool IsStatus(const std::string& status) {
    return status == "firing" || status == "resolved";
}

Alert ReadAlert(const json& value, const std::string& where, std::string& error) {
    Alert alert;
    if (!value.is_object()) {
        // May be assigned directly, because the loop in ParseNotification calls this only while
        // there is no error.
        error = where + ": expected an object";
        return alert;
    }
    Reader reader(value, where, error);
    alert.status = reader.String("status", true);
    alert.labels = reader.Labels("labels", true);
    alert.annotations = reader.Labels("annotations");
    alert.startsAt = reader.String("startsAt");
    alert.endsAt = reader.String("endsAt");
    alert.generatorURL = reader.String("generatorURL");
    alert.fingerprint = reader.String("fingerprint");
    // A missing status was read as "" and would fail IsStatus too; testing the error first keeps
    // the more exact "missing" message.
    if (error.empty() && !IsStatus(alert.status)) {
        error = where + ".status: expected \"firing\" or \"resolved\"";
    } else if (error.empty() && alert.labels.empty()) {
        error = where + ".labels: no labels";
    }
    return alert;
}

}  // namespace

std::size_t Notification::Firing() const {
    return static_cast<std::size_t>(std::count_if(
        alerts.begin(), alerts.end(), [](const Alert& alert) { return alert.status == "firing"; }));
}

std::size_t Notification::Resolved() const {
    // Holds because ParseNotification accepts no alert status but "firing" and "resolved".
    return alerts.size() - Firing();
}

ParsedNotification ParseNotification(const std::string& body) {
    ParsedNotification parsed;
    // With exceptions turned off, a syntax error gives a discarded value, which the next line
    // tests for.
    const json document = json::parse(body, nullptr, false);
    if (document.is_discarded() || !document.is_object()) {
        parsed.error = "the body is not a JSON object";
        return parsed;
    }
    std::string error;
    Reader reader(document, "", error);
    Notification notification;
    const std::string version = reader.String("version", true);
    // Another version returns at once, before its other fields are judged by the rules of version
    // 4. A missing version is already in `error` and is reported at the end.
    if (error.empty() && version != "4") {
        parsed.error = "version: expected \"4\"";
        return parsed;
    }
    notification.receiver = reader.String("receiver");
    notification.status = reader.String("status", true);
    notification.groupLabels = reader.Labels("groupLabels");
    notification.commonLabels = reader.Labels("commonLabels");
    notification.commonAnnotations = reader.Labels("commonAnnotations");
    notification.externalURL = reader.String("externalURL");
    notification.groupKey = reader.String("groupKey", true);
    notification.truncatedAlerts = reader.Count("truncatedAlerts");
    if (error.empty() && !IsStatus(notification.status)) {
        error = "status: expected \"firing\" or \"resolved\"";
    }
    const json* alerts = reader.Member("alerts", true);
    if (alerts != nullptr && !alerts->is_array()) {
        reader.Fail("alerts: expected an array");
    } else if (alerts != nullptr) {
        // Stops at the first bad alert, so its index in the message is that of the earliest one.
        for (std::size_t i = 0; i < alerts->size() && error.empty(); ++i) {
            notification.alerts.push_back(
                ReadAlert((*alerts)[i], "alerts[" + std::to_string(i) + "]", error));
        }
        if (error.empty() && notification.alerts.empty()) {
            error = "alerts: no alerts";
        }
    }
    if (!error.empty()) {
        parsed.error = error;
        return parsed;
    }
    // Set only when no problem was found, so a caller that sees a notification has a known status
    // and at least one alert, each with labels.
    parsed.notification = std::move(notification);
    return parsed;
}

std::string NotificationIdentity(const Notification& notification) {
    // Each part as JSON, so that no value can pass for a separator.
    std::vector<std::string> alerts;
    for (const Alert& alert : notification.alerts) {
        json key = json::array();
        // The fingerprint stands for the labels when there is one; otherwise the labels themselves
        // tell the alert apart.
        if (!alert.fingerprint.empty()) {
            key.push_back(alert.fingerprint);
        } else {
            key.push_back(json(alert.labels));
        }
        key.push_back(alert.status);
        // The start time makes an alert that fires anew differ from its earlier firing. endsAt is
        // left out, so a change in it alone keeps the identity.
        key.push_back(alert.startsAt);
        alerts.push_back(key.dump());
    }
    // Sorted so that the same alerts listed in another order give the same identity.
    std::sort(alerts.begin(), alerts.end());
    // Becomes a JSON array such as ["key","firing",[...],0]. The count of truncated alerts is
    // included, so two notifications that list the same alerts but leave out different numbers of
    // them stay distinct.
    const json whole = {notification.groupKey, notification.status, alerts,
                        notification.truncatedAlerts};
    return Sha256Hex(whole.dump());
}

}  // namespace kalvex::relay
