// Rendering a notification as SMS text: the default text and the routes'
// templates, cut to the part limit.
#include "alert_template.h"

#include <algorithm>

#include "sent_text.h"

namespace kalvex::relay {

const std::vector<std::string> kTellingLabels = {"severity", "instance", "job", "service"};

namespace {

std::string Upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') {
            c = static_cast<char>(c - 'a' + 'A');
        }
    }
    return text;
}

// The alerts the notification is about: those with its status, and those
// the receiver's max_alerts left out of it.
std::size_t StatusCount(const Notification& notification) {
    const std::size_t listed =
        notification.status == "firing" ? notification.Firing() : notification.Resolved();
    return listed + static_cast<std::size_t>(notification.truncatedAlerts);
}

std::string LabelValue(const Notification& notification, const std::string& name) {
    const auto common = notification.commonLabels.find(name);
    if (common != notification.commonLabels.end()) {
        return common->second;
    }
    std::vector<std::string> values;
    for (const Alert& alert : notification.alerts) {
        const auto it = alert.labels.find(name);
        if (it != alert.labels.end() &&
            std::find(values.begin(), values.end(), it->second) == values.end()) {
            values.push_back(it->second);
        }
    }
    std::string joined;
    for (const std::string& value : values) {
        joined += (joined.empty() ? "" : ",") + value;
    }
    return joined;
}

std::string AnnotationValue(const Notification& notification, const std::string& name) {
    const auto common = notification.commonAnnotations.find(name);
    if (common != notification.commonAnnotations.end()) {
        return common->second;
    }
    for (const Alert& alert : notification.alerts) {
        const auto it = alert.annotations.find(name);
        if (it != alert.annotations.end()) {
            return it->second;
        }
    }
    return "";
}

std::string TellingLabels(const Notification& notification) {
    std::string text;
    for (const std::string& name : kTellingLabels) {
        const std::string value = LabelValue(notification, name);
        if (!value.empty()) {
            text += (text.empty() ? "" : " ") + value;
        }
    }
    return text;
}

}  // namespace

AlertText DefaultAlertText(const Notification& notification) {
    std::string text =
        "[" + Upper(notification.status) + ":" + std::to_string(StatusCount(notification)) + "]";
    for (const std::string& part :
         {LabelValue(notification, "alertname"), TellingLabels(notification)}) {
        if (!part.empty()) {
            text += " " + part;
        }
    }
    const std::string summary = AnnotationValue(notification, "summary");
    if (!summary.empty()) {
        text += ": " + summary;
    }
    const CutText cut = CutToParts(text, 1);
    return {cut.text, cut.cut};
}

std::string AlertSummary(const Notification& notification) {
    std::string summary = LabelValue(notification, "alertname");
    const std::string instance = LabelValue(notification, "instance");
    if (!instance.empty()) {
        summary += (summary.empty() ? "" : " ") + instance;
    }
    if (notification.status == "resolved") {
        summary += " resolved";
    }
    return SendableText(summary);
}

std::optional<AlertTemplate> AlertTemplate::Parse(const std::string& source, std::string& error) {
    AlertTemplate parsed;
    auto literal = [&parsed](const std::string& text) {
        if (parsed.pieces_.empty() || parsed.pieces_.back().kind != Piece::kLiteral) {
            parsed.pieces_.push_back({Piece::kLiteral, ""});
        }
        parsed.pieces_.back().text += text;
    };
    std::size_t at = 0;
    while (at < source.size()) {
        const std::size_t brace = source.find_first_of("{}", at);
        literal(source.substr(at, brace == std::string::npos ? std::string::npos : brace - at));
        if (brace == std::string::npos) {
            break;
        }
        // Characters, not bytes, for a person counting them in the file.
        const auto characters = std::count_if(source.begin(), source.begin() + brace, [](char c) {
            return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
        });
        const std::string where = " at character " + std::to_string(characters + 1);
        if (brace + 1 < source.size() && source[brace + 1] == source[brace]) {
            literal(std::string(1, source[brace]));
            at = brace + 2;
            continue;
        }
        if (source[brace] == '}') {
            error = "a lone '}'" + where + " (write }} for a brace)";
            return std::nullopt;
        }
        const std::size_t close = source.find('}', brace);
        if (close == std::string::npos) {
            error = "a '{' without its '}'" + where + " (write {{ for a brace)";
            return std::nullopt;
        }
        const std::string name = source.substr(brace + 1, close - brace - 1);
        const std::size_t colon = name.find(':');
        const std::string head = name.substr(0, colon);
        const std::string argument = colon == std::string::npos ? "" : name.substr(colon + 1);
        static const std::pair<const char*, Piece::Kind> kPlain[] = {
            {"status", Piece::kStatus}, {"count", Piece::kCount},
            {"firing", Piece::kFiring}, {"resolved", Piece::kResolved},
            {"labels", Piece::kLabels}, {"receiver", Piece::kReceiver},
        };
        Piece piece;
        bool known = false;
        if (colon == std::string::npos) {
            for (const auto& [word, kind] : kPlain) {
                if (name == word) {
                    piece.kind = kind;
                    known = true;
                }
            }
            if (name == "alertname" || name == "summary") {
                piece.kind = name == "alertname" ? Piece::kLabel : Piece::kAnnotation;
                piece.text = name;
                known = true;
            }
        } else if ((head == "label" || head == "annotation") && !argument.empty() &&
                   argument.find_first_of("{ \t") == std::string::npos) {
            piece.kind = head == "label" ? Piece::kLabel : Piece::kAnnotation;
            piece.text = argument;
            known = true;
        }
        if (!known) {
            error = "unknown placeholder {" + name + "}" + where;
            return std::nullopt;
        }
        parsed.pieces_.push_back(piece);
        at = close + 1;
    }
    return parsed;
}

AlertText AlertTemplate::Render(const Notification& notification, std::size_t maxParts) const {
    std::string text;
    for (const Piece& piece : pieces_) {
        switch (piece.kind) {
            case Piece::kLiteral:
                text += piece.text;
                break;
            case Piece::kStatus:
                text += Upper(notification.status);
                break;
            case Piece::kCount:
                text += std::to_string(StatusCount(notification));
                break;
            case Piece::kFiring:
                text += std::to_string(notification.Firing());
                break;
            case Piece::kResolved:
                text += std::to_string(notification.Resolved());
                break;
            case Piece::kLabels:
                text += TellingLabels(notification);
                break;
            case Piece::kLabel:
                text += LabelValue(notification, piece.text);
                break;
            case Piece::kAnnotation:
                text += AnnotationValue(notification, piece.text);
                break;
            case Piece::kReceiver:
                text += notification.receiver;
                break;
        }
    }
    const CutText cut = CutToParts(text, maxParts);
    return {cut.text, cut.cut};
}

}  // namespace kalvex::relay
