// Writing and reading the alerts of a held message's summary, and the
// digest text of several.
#include "held_digest.h"

#include <algorithm>
#include <cstdlib>
#include <map>
#include <utility>

#include "alert_template.h"
#include "sent_text.h"

namespace kalvex::relay {
namespace {

// Opens a summary AlertsSummary() wrote: a byte no label of a sendable
// summary of an earlier form holds. Then one line per alert: status, name
// and instance, separated by tabs; and for the alerts not listed, a line
// "more", "" and their count.
constexpr char kMark = '\x1F';
// Alerts of one notification a summary lists at most.
constexpr std::size_t kMaxListedAlerts = 1000;

// `value` with the separators of the summary made blanks.
std::string Field(const std::string& value) {
    // A tab or line break left in a label would shift the fields or split the line when AlertsOf()
    // reads it back.
    std::string field = value;
    for (char& c : field) {
        if (c == '\t' || c == '\n' || c == '\r' || c == kMark) {
            c = ' ';
        }
    }
    return field;
}

std::string Find(const LabelSet& labels, const char* name) {
    const auto it = labels.find(name);
    return it == labels.end() ? "" : it->second;
}

// On a "more" line the count stands in `instance`.
struct NamedAlert {
    std::string status;
    std::string name;
    std::string instance;
};

// Reads back what AlertsSummary() wrote, starting at 1 to skip the mark. The line "firing", tab,
// "DiskFull", tab, "db1" becomes one NamedAlert; a line with fewer than two tabs is passed over,
// and a last line without its line break is still read.
std::vector<NamedAlert> AlertsOf(const std::string& summary) {
    std::vector<NamedAlert> alerts;
    std::size_t start = 1;
    while (start < summary.size()) {
        std::size_t end = summary.find('\n', start);
        if (end == std::string::npos) {
            end = summary.size();
        }
        const std::string line = summary.substr(start, end - start);
        const std::size_t tab = line.find('\t');
        const std::size_t second = tab == std::string::npos ? tab : line.find('\t', tab + 1);
        if (second != std::string::npos) {
            alerts.push_back(NamedAlert{line.substr(0, tab), line.substr(tab + 1, second - tab - 1),
                                        line.substr(second + 1)});
        }
        start = end + 1;
    }
    return alerts;
}

// The alerts of one name with one status, their instances in the order they came.
struct NameGroup {
    std::string name;
    std::vector<std::string> instances;  // "" for an alert without one
};

// One instance gives "DiskFull db1", several give the count and a list in brackets, as "DiskFull
// x2 (db1, db2)". The count includes alerts without an instance, which the list leaves out.
std::string GroupText(const NameGroup& group, bool withInstances, bool marks) {
    std::string text = group.name.empty() ? std::string("?") : group.name;
    if (group.instances.size() > 1) {
        text += (marks ? " \xC3\x97" : " x") + std::to_string(group.instances.size());
    }
    // InstanceList() works on alerts, so each instance is wrapped in one that carries just that
    // label.
    std::vector<Alert> named;
    for (const std::string& instance : group.instances) {
        if (!instance.empty()) {
            Alert alert;
            alert.labels["instance"] = instance;
            named.push_back(std::move(alert));
        }
    }
    if (!withInstances || named.empty()) {
        return text;
    }
    // Pointers are taken only once `named` is complete, since a growing vector moves its elements
    // and would leave them dangling.
    std::vector<const Alert*> alerts;
    for (const Alert& alert : named) {
        alerts.push_back(&alert);
    }
    std::string list;
    for (const InstanceItem& item : InstanceList(alerts, marks ? "\xE2\x80\xA6" : "..")) {
        list += (list.empty() ? "" : ", ") + item.text;
    }
    return group.instances.size() > 1 ? text + " (" + list + ")" : text + " " + list;
}

}  // namespace

std::string AlertsSummary(const Notification& notification) {
    std::string summary(1, kMark);
    std::size_t listed = 0;
    for (const Alert& alert : notification.alerts) {
        // The count is compared before it is raised, so exactly 1000 alerts are written and the
        // next one ends the loop.
        if (listed++ == kMaxListedAlerts) {
            break;
        }
        std::string name = Find(alert.labels, "alertname");
        // An alert without its own name takes the one common to the notification; if that is
        // missing too, the field stays empty and GroupText() shows "?".
        if (name.empty()) {
            name = Find(notification.commonLabels, "alertname");
        }
        std::string instance;
        for (const char* label : {"instance", "service", "job"}) {
            instance = Find(alert.labels, label);
            if (!instance.empty()) {
                break;
            }
        }
        summary += Field(alert.status) + "\t" + Field(name) + "\t" + Field(instance) + "\n";
    }
    // Those left out here and by the receiver's max_alerts.
    const long long more =
        static_cast<long long>(notification.alerts.size() -
                               std::min(notification.alerts.size(), kMaxListedAlerts)) +
        std::max(notification.truncatedAlerts, 0LL);
    // With 1200 alerts and 5 truncated by the receiver this writes 200 + 5 = 205; a negative
    // truncated count is taken as zero.
    if (more > 0) {
        summary += "more\t\t" + std::to_string(more) + "\n";
    }
    return summary;
}

bool IsAlertsSummary(const std::string& summary) {
    return !summary.empty() && summary.front() == kMark;
}

// Works in three steps: reduce the messages to distinct alerts, group those by name into firing
// and resolved, then try ever shorter texts until one fits the parts.
Digest HeldDigest(const std::vector<HeldMessage>& messages, std::size_t maxParts) {
    // Each alert once, by name and instance, with the status it last had.
    std::vector<std::pair<std::string, std::string>> order;
    std::map<std::pair<std::string, std::string>, std::string> status;
    std::vector<std::string> others;
    std::size_t unlisted = 0;  // alerts a summary only counts
    for (const HeldMessage& message : messages) {
        if (!IsAlertsSummary(message.summary)) {
            others.push_back(message.summary.empty() ? message.text : message.summary);
            continue;
        }
        for (const NamedAlert& alert : AlertsOf(message.summary)) {
            if (alert.status == "more") {
                // Counted alerts have no name to compare, so they add up over the messages: two
                // summaries with "more" 205 give 410.
                unlisted += std::strtoull(alert.instance.c_str(), nullptr, 10);
                continue;
            }
            const auto key = std::make_pair(alert.name, alert.instance);
            if (status.count(key) == 0) {
                order.push_back(key);
            }
            // The messages come oldest first, so the last status wins while the alert keeps its
            // first place in `order`. DiskFull on db1 firing and then resolved counts once, as
            // resolved; if it fires again later, it counts as firing.
            status[key] = alert.status;
        }
    }
    std::vector<NameGroup> firing;
    std::vector<NameGroup> resolved;
    for (const auto& key : order) {
        // Any status other than "resolved" is treated as firing, so an unfamiliar one is not
        // reported as over.
        std::vector<NameGroup>& groups = status[key] == "resolved" ? resolved : firing;
        auto group = std::find_if(groups.begin(), groups.end(),
                                  [&](const NameGroup& g) { return g.name == key.first; });
        if (group == groups.end()) {
            groups.push_back(NameGroup{key.first, {}});
            group = groups.end() - 1;
        }
        group->instances.push_back(key.second);
    }
    // A name with both firing and resolved instances counts twice here, once for each group.
    const std::size_t names = firing.size() + resolved.size();
    // The text with the instances of the first `shown` names.
    auto make = [&](std::size_t shown, bool marks) {
        std::string text = "+" + std::to_string(order.size() + unlisted + others.size()) + " held:";
        std::size_t index = 0;
        const char* separator = " ";
        for (const NameGroup& group : firing) {
            text += separator + GroupText(group, index++ < shown, marks);
            separator = ", ";
        }
        if (!resolved.empty()) {
            text += std::string(firing.empty() ? " " : "; ") + "resolved:";
            separator = " ";
        }
        for (const NameGroup& group : resolved) {
            text += separator + GroupText(group, index++ < shown, marks);
            separator = ", ";
        }
        if (unlisted != 0) {
            text += separator + std::string("+") + std::to_string(unlisted) + " more";
        }
        // A semicolon sets the other messages apart from the alerts; without alerts they follow
        // "held:" directly.
        separator = names != 0 || unlisted != 0 ? "; " : " ";
        for (const std::string& other : others) {
            text += separator + other;
            separator = ", ";
        }
        return text;
    };
    // The plain form is tried first, because the marks would themselves push a text out of the GSM
    // alphabet and shrink what a part can hold. They are used when a label or text has already
    // done so.
    auto text = [&](std::size_t shown) {
        std::string plain = make(shown, false);
        return SentLength(plain).sevenBit ? plain : make(shown, true);
    };
    const std::size_t parts = std::max<std::size_t>(maxParts, 1);
    // The decrement sits in the condition, so two names are tried with `shown` at 2, 1 and 0, and
    // the unsigned counter ends the loop after 0. The first fit keeps the most instances; anything
    // below `names` is reported as cut.
    for (std::size_t shown = names + 1; shown-- > 0;) {
        std::string candidate = text(shown);
        if (SentLength(candidate).parts <= parts) {
            return Digest{SendableText(candidate), shown < names};
        }
    }
    // Reached when even the names and counts alone are too long, so the end of that shortest text
    // is given up.
    const CutText cut = CutToParts(text(0), parts);
    return Digest{cut.text, true};
}

}  // namespace kalvex::relay
