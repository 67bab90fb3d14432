// The SMS text of an Alertmanager notification: the default text, which fits
// one message, or a route's own template of simple placeholders (nothing in
// a template is run). Either is cut to its part limit as the gateway counts.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "alert_payload.h"

namespace kalvex::relay {

struct AlertText {
    std::string text;  // UTF-8 that Windows-1250 holds (SendableText)
    bool cut = false;  // the end was cut off to fit; worth a log line
};

// The labels the default text shows, in this order, after the alert name:
// how bad, where, and what scrapes it.
extern const std::vector<std::string> kTellingLabels;  // severity, instance, job, service

// "[FIRING:2] DiskFull critical db1,db2 node: Disk almost full": the status
// and the count of alerts with it (those left out by the receiver's
// max_alerts included), the alert name, the values of the telling
// labels (the common value, else each alert's, in order, without repeats),
// and the summary annotation (the common one, else the first alert's). A
// part that is missing is left out with its punctuation. Cut to one part.
AlertText DefaultAlertText(const Notification& notification);

// The notification's short form in a message that merges several: the alert
// name and the instance ("DiskFull db1,db2"), with " resolved" after it for
// a resolved notification. Sendable, not cut.
std::string AlertSummary(const Notification& notification);

// A route's template. Its placeholders:
//   {status}            FIRING or RESOLVED
//   {count}             the alerts with that status (with those max_alerts left
//                       out); {firing}, {resolved} the listed ones each
//   {alertname}         the alert name (as a label below)
//   {labels}            the telling labels' values, as in the default text
//   {label:NAME}        the label's common value, else each alert's, joined by ","
//   {annotation:NAME}   the annotation's common value, else the first alert's
//   {summary}           {annotation:summary}
//   {receiver}          Alertmanager's receiver name
//   {{ and }}           a brace
// A missing value is empty.
class AlertTemplate {
  public:
    // The template in `source`, or nullopt with `error` saying what is wrong
    // ("unknown placeholder {foo} at character 12").
    static std::optional<AlertTemplate> Parse(const std::string& source, std::string& error);

    // The text for `notification`, cut to `maxParts` (at least 1).
    AlertText Render(const Notification& notification, std::size_t maxParts) const;

  private:
    struct Piece {
        enum Kind {
            kLiteral,
            kStatus,
            kCount,
            kFiring,
            kResolved,
            kLabels,
            kLabel,
            kAnnotation,
            kReceiver
        } kind = kLiteral;
        std::string text;  // the literal, or the label or annotation name
    };
    std::vector<Piece> pieces_;
};

}  // namespace kalvex::relay
