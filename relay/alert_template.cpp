// Rendering a notification as SMS text: the default text with its compact
// instance list, and the routes' templates (their parser, loops and
// filters), fitted to the part limit.
#include "alert_template.h"

#include <cctz/time_zone.h>
#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>

#include "sent_text.h"
#include "unicode_text.h"

namespace kalvex::relay {
namespace {

// As a count of alerts to show it means no limit; loops compare an index with it and never add to
// it.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
// The largest N that the filter cut:N takes; the parser checks it and names it in its error.
constexpr std::size_t kMaxCut = 1000;
// Neither this nor the dash below is in the GSM alphabet. One of them would turn a 7-bit text into
// UCS-2 and shrink the room in each part, so they go only into texts that are UCS-2 already.
const char* const kEllipsis = "\xE2\x80\xA6";
const char* const kEmDash = "\xE2\x80\x94";

// The labels {labels} shows: how bad, where, and what scrapes it.
const char* const kTellingLabels[] = {"severity", "instance", "job", "service"};

// Works on code points, so the count of characters stays the same though the count of bytes may
// not. A letter whose capital form takes two characters, such as "ß", stays as it is.
std::string Case(const std::string& utf8, bool upper) {
    std::string text;
    for (const char32_t c : messaging::CodePoints(utf8)) {
        // ICU's simple case mapping: one character for one, in any locale.
        const UChar32 changed =
            upper ? u_toupper(static_cast<UChar32>(c)) : u_tolower(static_cast<UChar32>(c));
        messaging::AppendUtf8(static_cast<char32_t>(changed), text);
    }
    return text;
}

std::string Upper(const std::string& text) {
    return Case(text, true);
}

// The first `length` characters of `text`, blanks at their end dropped,
// with "..." after them (or "…" when the value is UCS-2 anyway).
std::string Cut(const std::string& text, std::size_t length) {
    // The length counts characters, so a cut never splits a UTF-8 sequence. The mark comes on top
    // of it: "database down" cut to 9 keeps "database ", drops the blank and gives "database...",
    // 11 characters.
    const std::vector<char32_t> codePoints = messaging::CodePoints(text);
    if (codePoints.size() <= length) {
        return text;
    }
    std::string kept;
    for (std::size_t i = 0; i < length; ++i) {
        messaging::AppendUtf8(codePoints[i], kept);
    }
    // For a value of blanks only, find_last_not_of gives npos, and npos + 1 wraps to 0, so
    // everything is erased and just the mark is left.
    kept.erase(kept.find_last_not_of(" \t\r\n") + 1);
    return kept + (SentLength(text).sevenBit ? "..." : kEllipsis);
}

using TimePoint = cctz::time_point<cctz::seconds>;

// An RFC 3339 time as Alertmanager writes it; nullopt for none, or for Go's
// zero time ("0001-01-01T00:00:00Z": a firing alert's end).
std::optional<TimePoint> ParseTime(const std::string& text) {
    TimePoint point;
    // The format takes a fraction of a second and either "Z" or a numeric offset; the fraction is
    // lost, as the result counts whole seconds. The year is tested in UTC, so a zero time written
    // with another offset is caught as well.
    if (!cctz::parse("%Y-%m-%dT%H:%M:%E*S%Ez", text, cctz::utc_time_zone(), &point) ||
        cctz::convert(point, cctz::utc_time_zone()).year() <= 1) {
        return std::nullopt;
    }
    return point;
}

// The alerts the notification is about: those with its status, and those
// the receiver's max_alerts left out of it.
std::size_t StatusCount(const Notification& notification) {
    const std::size_t listed =
        notification.status == "firing" ? notification.Firing() : notification.Resolved();
    return listed + static_cast<std::size_t>(notification.truncatedAlerts);
}

// An empty status selects every alert, which is how {#alerts} asks for them. The pointers lead
// into `notification`, which must outlive the result.
std::vector<const Alert*> AlertsWith(const Notification& notification, const std::string& status) {
    std::vector<const Alert*> alerts;
    for (const Alert& alert : notification.alerts) {
        if (status.empty() || alert.status == status) {
            alerts.push_back(&alert);
        }
    }
    return alerts;
}

// A missing name and an empty value both give "", so callers treat them alike.
std::string Find(const LabelSet& set, const std::string& name) {
    const auto it = set.find(name);
    return it != set.end() ? it->second : "";
}

// What a label shows outside a loop: the common value, else the distinct values of the alerts in
// their order. Jobs "api", "db", "api" give "api,db". Alerts of either status count, and those
// without the label add nothing.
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

// Unlike labels, annotations are not joined, since they tend to be whole sentences: without a
// common one, the first alert that has the name speaks for the group.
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

// `valueOf` decides whether the values come from one alert or from the whole notification; the
// order and the skipping of empty values are the same for both.
template <class ValueOf>
std::string TellingLabels(const ValueOf& valueOf) {
    std::string text;
    for (const char* name : kTellingLabels) {
        const std::string value = valueOf(name);
        if (!value.empty()) {
            text += (text.empty() ? "" : " ") + value;
        }
    }
    return text;
}

// The earliest start (`latest` false) or the latest end of the alerts, as
// written; "" when none has one.
std::string Extreme(const Notification& notification, bool latest) {
    std::string found;
    std::optional<TimePoint> foundAt;
    for (const Alert& alert : notification.alerts) {
        const std::string& text = latest ? alert.endsAt : alert.startsAt;
        const std::optional<TimePoint> at = ParseTime(text);
        // The times are compared as instants, since texts with different offsets do not sort by
        // time. The text itself is returned, so that a time filter can still parse it. Of equal
        // times the first one stays.
        if (at && (!foundAt || (latest ? *at > *foundAt : *at < *foundAt))) {
            found = text;
            foundAt = at;
        }
    }
    return found;
}

// The first `count` items, joined by ", ", stopping once past `limit` bytes.
std::string Join(const std::vector<InstanceItem>& items, std::size_t count, std::size_t limit) {
    // The limit is tested before an item is added, so the result can pass it by that one item.
    // That is enough for the text to be seen as too long.
    std::string text;
    for (std::size_t i = 0; i < items.size() && i < count && text.size() <= limit; ++i) {
        text += (i == 0 ? "" : ", ") + items[i].text;
    }
    return text;
}

// Counts alerts, not items: a range such as "web-01..03" stands for three or more of them. A
// `first` past the end, kAll included, gives 0.
std::size_t AlertsFrom(const std::vector<InstanceItem>& items, std::size_t first) {
    std::size_t alerts = 0;
    for (std::size_t i = first; i < items.size(); ++i) {
        alerts += items[i].alerts;
    }
    return alerts;
}

// 3 with no word gives "+3 more", with the word "alerts" it gives "+3 alerts". Zero gives "", so a
// text that shows everything has no such note.
std::string MoreText(std::size_t more, const std::string& word) {
    return more == 0 ? "" : "+" + std::to_string(more) + " " + (word.empty() ? "more" : word);
}

// The most bytes of a text that may still fit `maxParts`: each character
// is at most 4 bytes and costs at least one of a part's 160 units. Making a
// text stops beyond it, so a loop over thousands of alerts costs no more
// than the parts it can fill.
std::size_t FittingBytes(std::size_t maxParts) {
    // For one part this is 644 bytes. A longer text has at least 162 characters even at 4 bytes
    // each, more than the 160 units of the part, so stopping there cannot make an overlong text
    // look as if it fits.
    return 4 * 160 * maxParts + 4;
}

// The text of a template's pieces for one notification, showing `shown`
// alerts of each loop and items of each instance list, up to `limit` bytes
// (more would not fit anyway).
class Renderer {
  public:
    // The notification and the zone are kept by reference and must outlive the renderer. Each
    // trial of a `shown` value gets a renderer of its own.
    Renderer(const Notification& notification, const cctz::time_zone& zone, std::size_t shown,
             const char* rangeMark, std::size_t limit = kAll)
        : notification_(notification),
          zone_(zone),
          shown_(shown),
          rangeMark_(rangeMark),
          limit_(limit) {}

    // The alerts left out, as {count_more} says them.
    std::size_t More(const std::vector<AlertTemplate::Piece>& pieces) const {
        return Hidden(pieces) + static_cast<std::size_t>(notification_.truncatedAlerts);
    }

    // The alerts a loop or list of `pieces` leaves out, the most of any.
    std::size_t Hidden(const std::vector<AlertTemplate::Piece>& pieces) const {
        // The maximum, not the sum, because several loops and lists may go over the same alerts.
        // With 10 alerts and 3 shown, two {#alerts} loops each hide 7, and the answer is 7, not
        // 14.
        std::size_t hidden = 0;
        for (const AlertTemplate::Piece& piece : pieces) {
            if (piece.kind == AlertTemplate::Piece::kLoop) {
                const std::size_t alerts = AlertsWith(notification_, piece.status).size();
                // The min keeps the unsigned subtraction from wrapping when more may be shown than
                // there are alerts, as with kAll.
                hidden = std::max(hidden, alerts - std::min(alerts, shown_));
                hidden = std::max(hidden, Hidden(piece.body));
            } else if (piece.kind == AlertTemplate::Piece::kInstances) {
                // `shown_` counts items here, but what is hidden is counted in alerts, so that it
                // can be compared with the count a loop hides.
                hidden = std::max(hidden, AlertsFrom(Instances(piece.status), shown_));
            }
        }
        return hidden;
    }

    // The most alerts or items a loop or list could show.
    std::size_t MostShown(const std::vector<AlertTemplate::Piece>& pieces) const {
        // The upper end of Fit's search: from this value on, showing more changes nothing. A list
        // counts its items here, because `shown_` limits items in a list.
        std::size_t most = 0;
        for (const AlertTemplate::Piece& piece : pieces) {
            if (piece.kind == AlertTemplate::Piece::kLoop) {
                most = std::max(
                    {most, AlertsWith(notification_, piece.status).size(), MostShown(piece.body)});
            } else if (piece.kind == AlertTemplate::Piece::kInstances) {
                most = std::max(most, Instances(piece.status).size());
            }
        }
        return most;
    }

    std::string Text(const std::vector<AlertTemplate::Piece>& pieces) {
        // Must come before Append: {count_more} may stand ahead of the loop it speaks of, so its
        // number cannot be gathered while the loop runs.
        more_ = More(pieces);
        std::string text;
        Append(pieces, nullptr, text);
        return text;
    }

  private:
    // Made once for each status, however often a loop shows them.
    const std::vector<InstanceItem>& Instances(const std::string& status) const {
        // The cache is mutable so that the const counting and appending methods can share it.
        // References into a std::map stay valid when other statuses are added later.
        auto found = instances_.find(status);
        if (found == instances_.end()) {
            found =
                instances_
                    .emplace(status, InstanceList(AlertsWith(notification_, status), rangeMark_))
                    .first;
        }
        return found->second;
    }

    // `alert` is the one the enclosing loop is at, or null outside a loop; Value reads it to
    // choose between one alert and the whole notification. The text grows in place, so the limit
    // holds across nested calls.
    void Append(const std::vector<AlertTemplate::Piece>& pieces, const Alert* alert,
                std::string& text) const {
        for (const AlertTemplate::Piece& piece : pieces) {
            // Once the text is past the limit, each remaining turn of a loop comes back from here
            // without making any values.
            if (text.size() > limit_) {
                return;
            }
            if (piece.kind == AlertTemplate::Piece::kLoop) {
                const std::vector<const Alert*> alerts = AlertsWith(notification_, piece.status);
                for (std::size_t i = 0; i < alerts.size() && i < shown_; ++i) {
                    Append(piece.body, alerts[i], text);
                }
                continue;
            }
            std::string value = Value(piece, alert);
            // Filters run in the order written, each on the result of the one before:
            // {label:job|cut:3|upper} turns "database" into "dat..." and then "DAT...".
            for (const AlertTemplate::Filter& filter : piece.filters) {
                value = Filtered(value, filter);
            }
            text += value;
        }
    }

    std::string Value(const AlertTemplate::Piece& piece, const Alert* alert) const {
        using Piece = AlertTemplate::Piece;
        const Notification& n = notification_;
        switch (piece.kind) {
            case Piece::kLiteral:
                return piece.text;
            case Piece::kStatus:
                return Upper(alert != nullptr ? alert->status : n.status);
            case Piece::kCount:
                // {count} includes the alerts the receiver left out, while {firing} and {resolved}
                // below count only the listed ones. Inside a loop all three still speak of the
                // whole notification.
                return std::to_string(StatusCount(n));
            case Piece::kFiring:
                return std::to_string(n.Firing());
            case Piece::kResolved:
                return std::to_string(n.Resolved());
            case Piece::kLabels:
                return TellingLabels([&](const std::string& name) {
                    return alert != nullptr ? Find(alert->labels, name) : LabelValue(n, name);
                });
            case Piece::kLabel:
                return alert != nullptr ? Find(alert->labels, piece.text)
                                        : LabelValue(n, piece.text);
            case Piece::kAnnotation:
                return alert != nullptr ? Find(alert->annotations, piece.text)
                                        : AnnotationValue(n, piece.text);
            case Piece::kStartsAt:
                return alert != nullptr ? alert->startsAt : Extreme(n, false);
            case Piece::kEndsAt:
                // A firing alert may carry the zero time as its end, which must not be shown as a
                // date, so an end that does not parse gives "". A start is passed on as written.
                return alert != nullptr ? (ParseTime(alert->endsAt) ? alert->endsAt : "")
                                        : Extreme(n, true);
            case Piece::kReceiver:
                return n.receiver;
            case Piece::kInstances:
                // Inside a loop the list is still that of the whole notification, as `alert` plays
                // no part in it.
                return Join(Instances(piece.status), shown_, limit_);
            case Piece::kCountMore:
                return MoreText(more_, piece.text);
            case Piece::kLoop:
                // Append expands loops itself and does not bring them here; the case is listed so
                // that the switch names every kind.
                break;
        }
        return "";
    }

    std::string Filtered(const std::string& value, const AlertTemplate::Filter& filter) const {
        using Filter = AlertTemplate::Filter;
        switch (filter.kind) {
            case Filter::kUpper:
                return Case(value, true);
            case Filter::kLower:
                return Case(value, false);
            case Filter::kTime:
            case Filter::kDateTime: {
                const std::optional<TimePoint> at = ParseTime(value);
                // An empty or unreadable time becomes "", so a template may format {endsAt} even
                // while the alerts still fire.
                if (!at) {
                    return "";
                }
                // The instant is shown on the route's clock: 12:05 UTC reads 14:05 in a zone two
                // hours ahead.
                return cctz::format(filter.kind == Filter::kTime ? "%H:%M" : "%Y-%m-%d %H:%M", *at,
                                    zone_);
            }
            case Filter::kCut:
                return Cut(value, filter.length);
        }
        return value;
    }

    const Notification& notification_;
    const cctz::time_zone& zone_;
    std::size_t shown_;
    const char* rangeMark_;
    std::size_t limit_;
    std::size_t more_ = 0;
    mutable std::map<std::string, std::vector<InstanceItem>> instances_;
};

// The text `make(shown, rangeMark)` makes, with the largest `shown` up to
// `most` whose text fits `maxParts`; with "-" marks while the text is in
// the GSM alphabet, "—" and "…" when it is not anyway. Cut at the end when
// even `shown` 0 does not fit.
template <class Make>
AlertText Fit(const Make& make, std::size_t most, std::size_t maxParts) {
    auto text = [&make](std::size_t shown) {
        // The plain text is made first, as only the finished text tells whether its labels and
        // annotations keep to the GSM alphabet. If they do not, it is made again with the
        // typographic marks, where one "…" takes less room than two dots.
        std::string plain = make(shown, false);
        return SentLength(plain).sevenBit ? plain : make(shown, true);
    };
    auto fits = [maxParts](const std::string& candidate) {
        return SentLength(candidate).parts <= maxParts;
    };
    std::string whole = text(most);
    if (fits(whole)) {
        return {SendableText(whole), false};
    }
    // With nothing shown, only the fixed wording is left. If even that is too long, dropping
    // alerts cannot help and the text itself is cut.
    std::string best = text(0);
    if (!fits(best)) {
        const CutText cut = CutToParts(best, maxParts);
        return {cut.text, true};
    }
    // More shown only makes the text longer ("+N more" aside, by a digit).
    std::size_t fitting = 0;
    // The search keeps two facts: `fitting` fits and `tooLong` does not. With 8 items of which 5
    // fit, it tries 4 (fits), 6 (too long) and 5 (fits), then stops as 5 and 6 are neighbours.
    // Thousands of alerts thus cost about a dozen renderings.
    std::size_t tooLong = most;
    while (tooLong - fitting > 1) {
        const std::size_t middle = fitting + (tooLong - fitting) / 2;
        std::string candidate = text(middle);
        if (fits(candidate)) {
            fitting = middle;
            // `best` always holds the text for `fitting`, so it need not be made again after the
            // loop.
            best = std::move(candidate);
        } else {
            tooLong = middle;
        }
    }
    // Reaching this point means that something was left out, so the text counts as cut even though
    // it ends cleanly.
    return {SendableText(best), true};
}

// A name that TimeZoneProblem refuses falls back to UTC, so rendering has a usable zone and cannot
// fail on the setting.
cctz::time_zone Zone(const std::string& name) {
    cctz::time_zone zone = cctz::utc_time_zone();
    if (TimeZoneProblem(name).empty()) {
        cctz::load_time_zone(name, &zone);
    }
    return zone;
}

// Splits "server-07" into "server-" and "07".
std::pair<std::string, std::string> NameAndNumber(const std::string& name) {
    std::size_t digits = name.size();
    while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9') {
        --digits;
    }
    // At most 18 digits keep std::stoull in InstanceList within 64 bits, where a longer run could
    // make it throw. A name with more digits is treated as one without a number.
    if (name.size() - digits > 18) {
        return {name, ""};  // no number this relay would count with
    }
    return {name.substr(0, digits), name.substr(digits)};
}

// The end all `names` share from a "." or ":" on (a domain, a port); ""
// when they share none or are fewer than two.
std::string SharedDomain(const std::vector<std::string>& names) {
    if (names.size() < 2) {
        return "";
    }
    std::string suffix = names[0];
    for (const std::string& name : names) {
        // Counts matching bytes from the back and shortens the suffix to them, so after each round
        // it is the end that all names so far share. Once it is empty it stays empty.
        std::size_t same = 0;
        while (same < suffix.size() && same < name.size() &&
               suffix[suffix.size() - 1 - same] == name[name.size() - 1 - same]) {
            ++same;
        }
        suffix = suffix.substr(suffix.size() - same);
    }
    const std::size_t mark = suffix.find_first_of(".:");
    if (mark == std::string::npos) {
        return "";
    }
    // Starting at the mark keeps parts of the host name out of the domain: "web1.lan:9100" and
    // "db1.lan:9100" share "1.lan:9100", but only ".lan:9100" may go, or "web1" would lose its
    // number.
    suffix = suffix.substr(mark);
    for (const std::string& name : names) {
        if (name.size() == suffix.size()) {
            return "";  // nothing would be left of it
        }
    }
    return suffix;
}

}  // namespace

std::string TimeZoneProblem(const std::string& name) {
    // cctz finds a zone by a file path built from its name, so a leading "/" or a ".." is refused
    // before the load; a name must stay within the time zone directory. The result "" means that
    // the name can be used.
    const bool plain = !name.empty() && name.size() <= 64 && name.front() != '/' &&
                       name.find("..") == std::string::npos &&
                       name.find_first_not_of(
                           "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/_+-") ==
                           std::string::npos;
    cctz::time_zone zone;
    if (!plain || !cctz::load_time_zone(name, &zone)) {
        return "unknown time zone '" + name +
               "' (expected a name of the system's tzdata, such as Europe/Prague or UTC)";
    }
    return "";
}

// The items come in the order in which their group was first seen, and by number within a group.
// `rangeMark` changes only their text, not how many there are or how many alerts each covers.
std::vector<InstanceItem> InstanceList(const std::vector<const Alert*>& alerts,
                                       const std::string& rangeMark) {
    std::string label = "instance";
    for (const char* candidate : {"instance", "service", "job"}) {
        // One label serves the whole list: the first of the three that any alert carries. An alert
        // without that label gives no item, and when no alert has any of them the list is empty.
        if (std::any_of(alerts.begin(), alerts.end(), [candidate](const Alert* alert) {
                return alert->labels.count(candidate) != 0;
            })) {
            label = candidate;
            break;
        }
    }
    // Each name once, in the order of the alerts, with its count of alerts.
    std::vector<std::string> names;
    std::map<std::string, std::size_t> counts;
    for (const Alert* alert : alerts) {
        const std::string name = Find(alert->labels, label);
        // The empty test comes first, so a missing label never makes an entry in `counts`. The
        // increment counts every alert, while its old value of 0 marks the name as new.
        if (!name.empty() && counts[name]++ == 0) {
            names.push_back(name);
        }
    }
    const std::string domain = SharedDomain(names);
    // Names of one stem and number width, in the order of their first
    // name, each group's numbers in order.
    struct Group {
        std::string stem;
        std::vector<std::pair<std::string, std::size_t>> numbers;  // digits, alerts
    };
    std::vector<Group> groups;
    for (const std::string& name : names) {
        // The shared end is removed before the split, as the digits must stand last: "web-07.lan"
        // has no trailing number, "web-07" has "07".
        const auto parts = NameAndNumber(name.substr(0, name.size() - domain.size()));
        const std::string& stem = parts.first;
        const std::string& number = parts.second;
        auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
            // The width is part of the match, so "web-9" and "web-10" fall into two groups and
            // form no range. A name without a number matches no group and gets one of its own.
            return g.stem == stem && !number.empty() && !g.numbers.empty() &&
                   g.numbers[0].first.size() == number.size();
        });
        if (group == groups.end()) {
            groups.push_back({stem, {}});
            // push_back may move the groups, so the iterator is taken anew.
            group = groups.end() - 1;
        }
        group->numbers.emplace_back(number, counts[name]);
    }
    std::vector<InstanceItem> items;
    for (Group& group : groups) {
        // Pairs sort by their digits first, and as digits of one width sort like numbers,
        // neighbours in the vector are neighbours in number.
        std::sort(group.numbers.begin(), group.numbers.end());
        for (std::size_t first = 0; first < group.numbers.size();) {
            std::size_t last = first;
            std::size_t covered = group.numbers[first].second;
            // Equal widths, so the digits compare as numbers do.
            while (last + 1 < group.numbers.size() && !group.numbers[last].first.empty() &&
                   std::stoull(group.numbers[last + 1].first) ==
                       std::stoull(group.numbers[last].first) + 1) {
                ++last;
                covered += group.numbers[last].second;
            }
            // Only runs of three or more become a range: 01, 02, 03 and 05 give "01..03" and "05",
            // each after its stem, while 01 and 02 alone stay two items. `covered` then holds the
            // alerts of the whole run.
            if (last - first >= 2) {
                items.push_back({group.stem + group.numbers[first].first + rangeMark +
                                     group.numbers[last].first,
                                 covered});
            } else {
                // Steps back to the first of a run of two, so that the next round gives the second
                // its own item instead of skipping it.
                last = first;
                items.push_back(
                    {group.stem + group.numbers[first].first, group.numbers[first].second});
            }
            first = last + 1;
        }
    }
    return items;
}

// The head always stays, and the instance list gives way when room is short. Each of its parts is
// left out when empty, so a bare notification still gives something like "[FIRING:3]".
AlertText DefaultAlertText(const Notification& notification, std::size_t maxParts) {
    std::string head =
        "[" + Upper(notification.status) + ":" + std::to_string(StatusCount(notification)) + "]";
    const std::string name = LabelValue(notification, "alertname");
    if (!name.empty()) {
        head += " " + name;
    }
    const std::string severity = LabelValue(notification, "severity");
    if (!severity.empty()) {
        head += " (" + severity + ")";
    }
    const std::string summary = AnnotationValue(notification, "summary");
    if (!summary.empty()) {
        head += ": " + summary;
    }
    const std::vector<const Alert*> alerts = AlertsWith(notification, notification.status);
    // Both lists are made once, before the search, since Fit calls `make` many times and the
    // grouping does not depend on `shown`.
    const std::vector<InstanceItem> plain = InstanceList(alerts, "..");
    const std::vector<InstanceItem> typographic = InstanceList(alerts, kEllipsis);
    auto make = [&](std::size_t shown, bool marks) {
        const std::vector<InstanceItem>& items = marks ? typographic : plain;
        // With no item shown, the separator and the "+N more" go too; the count in the head still
        // covers every alert of this status.
        if (shown == 0) {
            return head;
        }
        std::string text = head + (marks ? std::string(" ") + kEmDash + " " : " - ") +
                           Join(items, shown, FittingBytes(maxParts));
        // With items "web-01..03" and "db-1", two alerts left out by the receiver and one item
        // shown, this counts 1 + 2 and the text ends in "web-01..03, +3 more", under a head that
        // says 6.
        const std::string more = MoreText(
            AlertsFrom(items, shown) + static_cast<std::size_t>(notification.truncatedAlerts), "");
        return more.empty() ? text : text + ", " + more;
    };
    return Fit(make, plain.size(), std::max<std::size_t>(maxParts, 1));
}

namespace {

// The parser of one template, keeping the first problem found.
class TemplateParser {
  public:
    using Piece = AlertTemplate::Piece;
    using Filter = AlertTemplate::Filter;

    // Holds the source by reference, so the string must live until Parse returns. `error_` also
    // ends the parse: the main loop runs only while it is empty, which keeps the first problem.
    explicit TemplateParser(const std::string& source) : source_(source) {}

    // The pieces, or an empty error; `hasMore` when {count_more} is used.
    std::vector<Piece> Parse(std::string& error, bool& hasMore) {
        std::vector<Piece> top;
        // `pieces` is where new pieces go: `top`, or the body of the open loop. Comparing it with
        // &top is how the code below knows whether a loop is open.
        std::vector<Piece>* pieces = &top;
        Piece loop;
        std::string loopWhere;
        std::size_t at = 0;
        while (at < source_.size() && error_.empty()) {
            const std::size_t brace = source_.find_first_of("{}", at);
            // The text up to the next brace, or all the rest when there is none, as substr takes
            // npos for "to the end".
            Literal(*pieces, source_.substr(at, brace == std::string::npos ? brace : brace - at));
            if (brace == std::string::npos) {
                break;
            }
            const std::string where = Where(brace);
            // Doubled braces are tested before anything else, so "{{x}}" gives the literal "{x}"
            // and is never read as a placeholder.
            if (brace + 1 < source_.size() && source_[brace + 1] == source_[brace]) {
                Literal(*pieces, std::string(1, source_[brace]));
                at = brace + 2;
                continue;
            }
            if (source_[brace] == '}') {
                error_ = "a lone '}'" + where + " (write }} for a brace)";
                break;
            }
            // The first closing brace ends the name, whatever lies between; a stray "{" inside it
            // makes the name unknown and is reported that way.
            const std::size_t close = source_.find('}', brace);
            if (close == std::string::npos) {
                error_ = "a '{' without its '}'" + where + " (write {{ for a brace)";
                break;
            }
            const std::string name = source_.substr(brace + 1, close - brace - 1);
            at = close + 1;
            if (!name.empty() && name[0] == '#') {
                if (pieces != &top) {
                    error_ =
                        "{" + name + "}" + where + " inside {" + loop.text + "}: loops do not nest";
                } else if (!LoopName(name.substr(1), loop)) {
                    error_ = "unknown loop {" + name + "}" + where +
                             " (expected {#alerts}, {#alerts_firing} or {#alerts_resolved})";
                } else {
                    // The name is kept with its "#", for error messages and to check the closing
                    // tag; `loopWhere` remembers the opening so that a loop left open can be
                    // reported there.
                    loop.text = name;
                    loopWhere = where;
                    pieces = &loop.body;
                }
            } else if (!name.empty() && name[0] == '/') {
                if (pieces == &top) {
                    error_ = "{" + name + "}" + where + " closes no loop";
                } else if (name.substr(1) != loop.text.substr(1)) {
                    error_ = "{" + name + "}" + where + " closes {" + loop.text + "}" + loopWhere +
                             " (expected {/" + loop.text.substr(1) + "})";
                } else {
                    // The loop joins `top` only when it closes, complete with its body. `loop` is
                    // then reset, and `pieces` must point back to `top` before more text arrives.
                    top.push_back(std::move(loop));
                    loop = Piece{};
                    pieces = &top;
                }
            } else {
                std::optional<Piece> piece = Placeholder(name, where);
                if (piece) {
                    // Only ever switched on: one {count_more} anywhere, in a loop or outside,
                    // makes the template fit by showing fewer alerts.
                    hasMore = hasMore || piece->kind == Piece::kCountMore;
                    pieces->push_back(std::move(*piece));
                }
            }
        }
        if (error_.empty() && pieces != &top) {
            error_ =
                "{" + loop.text + "}" + loopWhere + " without its {/" + loop.text.substr(1) + "}";
        }
        error = error_;
        // After an error these are only the pieces read so far; the caller must look at `error`
        // first. On success `error` is set to "".
        return top;
    }

  private:
    // Characters, not bytes, for a person counting them in the file.
    std::string Where(std::size_t byte) const {
        // Leaves out UTF-8 continuation bytes and counts from 1: in "é{" the brace is byte 2 but
        // is reported at character 2, after a single character.
        const auto characters =
            std::count_if(source_.begin(), source_.begin() + static_cast<std::ptrdiff_t>(byte),
                          [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; });
        return " at character " + std::to_string(characters + 1);
    }

    static void Literal(std::vector<Piece>& pieces, const std::string& text) {
        if (text.empty()) {
            return;
        }
        // Adjacent texts are merged, so "a{{b" becomes the one literal "a{b" rather than three
        // pieces.
        if (pieces.empty() || pieces.back().kind != Piece::kLiteral) {
            pieces.push_back({Piece::kLiteral, "", "", {}, {}});
        }
        pieces.back().text += text;
    }

    static bool LoopName(const std::string& name, Piece& loop) {
        // Starts from a fresh piece, also when the name turns out to be unknown. For "alerts" the
        // status stays empty, which selects alerts of both kinds.
        loop = Piece{};
        loop.kind = Piece::kLoop;
        if (name == "alerts") {
            return true;
        }
        if (name == "alerts_firing" || name == "alerts_resolved") {
            loop.status = name == "alerts_firing" ? "firing" : "resolved";
            return true;
        }
        return false;
    }

    // Refuses only what belongs to the template syntax, and blanks; a label name is not checked
    // further, so one that no alert has simply renders as "".
    static bool IsName(const std::string& text) {
        return !text.empty() && text.find_first_of("{}| \t") == std::string::npos;
    }

    // Reads the inside of one pair of braces. "label:job|upper" splits into the head "label:job",
    // with word "label" and argument "job", and the filter "upper". On a problem it sets `error_`
    // and returns nullopt, and no piece is added.
    std::optional<Piece> Placeholder(const std::string& name, const std::string& where) {
        std::vector<std::string> parts;
        for (std::size_t start = 0;;) {
            const std::size_t bar = name.find('|', start);
            parts.push_back(name.substr(start, bar == std::string::npos ? bar : bar - start));
            if (bar == std::string::npos) {
                break;
            }
            start = bar + 1;
        }
        const std::string& head = parts[0];
        const std::size_t colon = head.find(':');
        const std::string word = head.substr(0, colon);
        const std::string argument = colon == std::string::npos ? "" : head.substr(colon + 1);
        static const std::pair<const char*, Piece::Kind> kPlain[] = {
            {"status", Piece::kStatus},        {"count", Piece::kCount},
            {"firing", Piece::kFiring},        {"resolved", Piece::kResolved},
            {"labels", Piece::kLabels},        {"receiver", Piece::kReceiver},
            {"startsAt", Piece::kStartsAt},    {"endsAt", Piece::kEndsAt},
            {"count_more", Piece::kCountMore},
        };
        Piece piece;
        bool known = false;
        if (colon == std::string::npos) {
            for (const auto& [plain, kind] : kPlain) {
                if (head == plain) {
                    piece.kind = kind;
                    known = true;
                }
            }
            // Short forms: {alertname} is the same as {label:alertname}, and {summary} the same as
            // {annotation:summary}.
            if (head == "alertname" || head == "summary") {
                piece.kind = head == "alertname" ? Piece::kLabel : Piece::kAnnotation;
                piece.text = head;
                known = true;
            }
            // Without the "#" these names are instance lists, not loops, and need no closing tag.
            if (head == "alerts_firing" || head == "alerts_resolved") {
                piece.kind = Piece::kInstances;
                piece.status = head == "alerts_firing" ? "firing" : "resolved";
                known = true;
            }
        } else if ((word == "label" || word == "annotation" || word == "count_more") &&
                   IsName(argument)) {
            piece.kind = word == "label"        ? Piece::kLabel
                         : word == "annotation" ? Piece::kAnnotation
                                                : Piece::kCountMore;
            // For {count_more:WORD} the argument replaces "more" in the text; the plain form
            // leaves it empty.
            piece.text = argument;
            known = true;
        }
        if (!known) {
            error_ = "unknown placeholder {" + name + "}" + where;
            // A filter used as a placeholder gets a hint with the right form: {cut:20} is answered
            // with {summary|cut:20}.
            for (const char* filter : {"upper", "lower", "time", "datetime", "cut"}) {
                if (word == filter) {
                    error_ += " (" + word + " is a filter: {summary|" + head + "})";
                }
            }
            return std::nullopt;
        }
        for (std::size_t i = 1; i < parts.size(); ++i) {
            std::optional<Filter> filter = FilterNamed(parts[i]);
            if (!filter) {
                error_ = "unknown filter '" + parts[i] + "' in {" + name + "}" + where +
                         " (expected upper, lower, time, datetime or cut:N, N from 1 to " +
                         std::to_string(kMaxCut) + ")";
                return std::nullopt;
            }
            const bool isTime = filter->kind == Filter::kTime || filter->kind == Filter::kDateTime;
            // Checked while parsing because these filters turn a value that is not a time into "",
            // which would otherwise show only as a gap in a sent text.
            if (isTime && piece.kind != Piece::kStartsAt && piece.kind != Piece::kEndsAt) {
                error_ = "the filter '" + parts[i] + "' in {" + name + "}" + where +
                         " is for {startsAt} and {endsAt}";
                return std::nullopt;
            }
            piece.filters.push_back(*filter);
        }
        return piece;
    }

    static std::optional<Filter> FilterNamed(const std::string& name) {
        static const std::pair<const char*, Filter::Kind> kNamed[] = {
            {"upper", Filter::kUpper},
            {"lower", Filter::kLower},
            {"time", Filter::kTime},
            {"datetime", Filter::kDateTime},
        };
        for (const auto& [word, kind] : kNamed) {
            if (name == word) {
                return Filter{kind, 0};
            }
        }
        const std::string prefix = "cut:";
        if (name.compare(0, prefix.size(), prefix) == 0) {
            const std::string digits = name.substr(prefix.size());
            // At most four digits keep std::stoul from overflowing; the range test after it then
            // refuses 0 and anything above 1000.
            if (!digits.empty() && digits.size() <= 4 &&
                digits.find_first_not_of("0123456789") == std::string::npos) {
                const std::size_t length = std::stoul(digits);
                if (length >= 1 && length <= kMaxCut) {
                    return Filter{Filter::kCut, length};
                }
            }
        }
        return std::nullopt;
    }

    const std::string& source_;
    std::string error_;
};

}  // namespace

std::optional<AlertTemplate> AlertTemplate::Parse(const std::string& source, std::string& error) {
    AlertTemplate parsed;
    TemplateParser parser(source);
    // The parser also reports whether {count_more} occurs, which later decides how Render makes
    // the text fit. A template with an error is dropped whole, never kept in part.
    parsed.pieces_ = parser.Parse(error, parsed.fitsByAlerts_);
    if (!error.empty()) {
        return std::nullopt;
    }
    return parsed;
}

AlertText AlertTemplate::Render(const Notification& notification,
                                const TextSettings& settings) const {
    const cctz::time_zone zone = Zone(settings.timeZone);
    const std::size_t maxParts = std::max<std::size_t>(settings.maxParts, 1);
    auto make = [&](std::size_t shown, bool marks) {
        // A fresh renderer for each trial, as its count of hidden alerts and its instance lists
        // depend on `shown` and the range mark. Its limit stops the text soon after it can no
        // longer fit.
        return Renderer(notification, zone, shown, marks ? kEllipsis : "..", FittingBytes(maxParts))
            .Text(pieces_);
    };
    // Without {count_more} the reader would not learn that alerts are missing, so none are dropped
    // on purpose: the whole text is made and cut at its end if it is too long.
    if (!fitsByAlerts_) {
        std::string text = make(kAll, false);
        if (!SentLength(text).sevenBit) {
            text = make(kAll, true);
        }
        const CutText cut = CutToParts(text, maxParts);
        return {cut.text, cut.cut};
    }
    // The range mark does not change how many items a list has, so the bound found with ".." also
    // holds for the texts made with "…".
    const std::size_t most = Renderer(notification, zone, kAll, "..").MostShown(pieces_);
    return Fit(make, most, maxParts);
}

}  // namespace kalvex::relay
