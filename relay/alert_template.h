// The SMS text of an Alertmanager notification: the default text, or a
// route's own template of placeholders, loops over the alerts and filters
// (nothing in a template is run). Either fits its part limit as the gateway
// counts: whole alerts are left out before anything is cut.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "alert_payload.h"

namespace kalvex::relay {

struct AlertText {
    std::string text;  // UTF-8 that Windows-1250 holds (SendableText)
    bool cut = false;  // the end was cut off, or alerts left out, to fit
};

// How a text is made for a route: its part limit and the time zone its
// times are shown in.
struct TextSettings {
    std::size_t maxParts = 1;      // at least 1
    std::string timeZone = "UTC";  // an IANA name (TimeZoneProblem says "")
};

// "" when `name` is a time zone of the system's tzdata ("Europe/Prague",
// "UTC"), else why not. Only the characters of IANA names are taken, so a
// name cannot reach a file outside the zone folder.
std::string TimeZoneProblem(const std::string& name);

// "[FIRING:30] ManyAlerts (warning): disk nearly full - server-01..06, db1,
// +22 more": the status and the count of alerts with it (those left out by
// the receiver's max_alerts included), the alert name, the severity, the
// summary annotation (the common one, else the first alert's), and the
// instances of the alerts with that status, compacted (InstanceList), as
// many as fit `maxParts`, the others counted. A part that is missing is
// left out with its punctuation. The dash and the range mark are "-" and
// ".." while the text is in the GSM alphabet, "—" and "…" when it is not
// anyway (either would make it UCS-2).
AlertText DefaultAlertText(const Notification& notification, std::size_t maxParts = 1);

// The instances of `alerts` (their "instance" label; "service" or "job"
// when none has one) in a short form: a domain or port all of them share
// dropped, and three or more consecutive numbers of one name as a range
// ("server-01..06"). Each item with the count of alerts it stands for.
struct InstanceItem {
    std::string text;
    std::size_t alerts = 0;
};
std::vector<InstanceItem> InstanceList(const std::vector<const Alert*>& alerts,
                                       const std::string& rangeMark = "..");

// A route's template. Its placeholders:
//   {status}             FIRING or RESOLVED
//   {count}              the alerts with that status (with those max_alerts
//                        left out); {firing}, {resolved} the listed ones each
//   {alertname}          the alert name (as a label below)
//   {labels}             the values of the labels severity, instance, job, service
//   {label:NAME}         the label's common value, else each alert's, joined by ","
//   {annotation:NAME}    the annotation's common value, else the first alert's
//   {summary}            {annotation:summary}
//   {startsAt} {endsAt}  the earliest start, the latest end (RFC 3339, UTC)
//   {receiver}           Alertmanager's receiver name
//   {alerts_firing}      the firing alerts' instances, compacted (InstanceList);
//   {alerts_resolved}    the resolved ones'
//   {count_more}         "+N more" for the alerts left out to fit max_parts (and
//   {count_more:WORD}    by max_alerts), "" when none is; WORD in place of "more"
//   {#alerts}…{/alerts}  the text between, once per alert, in which status,
//                        labels, label, annotation, summary, startsAt and endsAt
//                        are the alert's own; {#alerts_firing}…{/alerts_firing}
//                        and {#alerts_resolved}…{/alerts_resolved} for those only
//   {{ and }}            a brace
// A value may go through filters: {label:severity|upper}, |lower,
// {startsAt|time} ("14:05") and |datetime ("2026-12-25 14:05") in the
// route's time zone, |cut:N (the first N characters and "..." when longer).
// A missing value is empty. With {count_more}, whole alerts (and items of
// the instance lists) are left out until the text fits max_parts, the same
// number in each loop; otherwise, and when even none fits, the end is cut.
class AlertTemplate {
  public:
    // The template in `source`, or nullopt with `error` saying what is wrong
    // ("unknown placeholder {foo} at character 12").
    static std::optional<AlertTemplate> Parse(const std::string& source, std::string& error);

    // The text for `notification`, to fit `settings.maxParts`.
    AlertText Render(const Notification& notification, const TextSettings& settings) const;
    AlertText Render(const Notification& notification, std::size_t maxParts) const {
        return Render(notification, TextSettings{maxParts, "UTC"});
    }

    struct Filter {
        enum Kind { kUpper, kLower, kTime, kDateTime, kCut } kind = kUpper;
        std::size_t length = 0;  // of kCut
    };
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
            kStartsAt,
            kEndsAt,
            kReceiver,
            kInstances,  // {alerts_firing}, {alerts_resolved}
            kCountMore,
            kLoop,  // {#alerts…}: `body` once per alert
        } kind = kLiteral;
        std::string text;    // the literal, the label or annotation name, the word
        std::string status;  // of kInstances and kLoop: "firing", "resolved", "" all
        std::vector<Filter> filters;
        std::vector<Piece> body;  // of kLoop
    };

  private:
    std::vector<Piece> pieces_;
    bool fitsByAlerts_ = false;  // has {count_more}
};

}  // namespace kalvex::relay
