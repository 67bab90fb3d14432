// Quiet hours read from the configuration and placed on a zone's civil
// clock by CCTZ.
#include "quiet_hours.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <chrono>
#include <cstdio>
#include <regex>

#include "alert_template.h"

namespace kalvex::relay {
namespace {


using Seconds = cctz::time_point<cctz::seconds>;

// "07:00" → 420; nullopt for anything else.
std::optional<int> MinuteOf(const std::string& hours, const std::string& minutes) {
    // ParseQuietHours passes two matched digits for each argument, so stoi neither throws nor
    // overflows and no value is negative: the upper bounds are the ones left to check.
    const int h = std::stoi(hours);
    const int m = std::stoi(minutes);
    if (h > 23 || m > 59) {
        return std::nullopt;
    }
    return h * 60 + m;
}

std::string Clock(int minute) {
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", minute / 60, minute % 60);
    return text;
}

// Start included, end excluded. 22:00-07:00 is 1320 and 420, so the start lies after the end and
// one side of midnight is enough: 1380 passes the first test, 419 the second, 420 neither.
bool Inside(const QuietHours& quiet, int minute) {
    if (quiet.startMinute < quiet.endMinute) {
        return minute >= quiet.startMinute && minute < quiet.endMinute;
    }
    return minute >= quiet.startMinute || minute < quiet.endMinute;
}

}  // namespace

std::optional<QuietHours> ParseQuietHours(const std::string& text) {
    static const std::regex kForm(R"(\s*([0-9]{2}):([0-9]{2})\s*-\s*([0-9]{2}):([0-9]{2})\s*)");
    std::smatch match;
    if (!std::regex_match(text, match, kForm)) {
        return std::nullopt;
    }
    const std::optional<int> start = MinuteOf(match[1], match[2]);
    const std::optional<int> end = MinuteOf(match[3], match[4]);
    // Equal ends are refused because Inside would take them for a period across midnight that
    // covers the whole day.
    if (!start || !end || *start == *end) {
        return std::nullopt;
    }
    return QuietHours{*start, *end};
}

std::string QuietHoursText(const QuietHours& quiet) {
    return Clock(quiet.startMinute) + "-" + Clock(quiet.endMinute);
}

std::optional<std::int64_t> QuietEndMs(const QuietHours& quiet, const std::string& timeZone,
                                       std::int64_t nowMs) {
    // UTC stays in place when the zone's name is refused, and CCTZ also sets UTC when loading
    // fails.
    cctz::time_zone zone = cctz::utc_time_zone();
    if (TimeZoneProblem(timeZone).empty()) {
        cctz::load_time_zone(timeZone, &zone);
    }
    const Seconds now =
        std::chrono::time_point_cast<cctz::seconds>(Seconds() + std::chrono::milliseconds(nowMs));
    const cctz::civil_second local = cctz::convert(now, zone);
    const int minute = local.hour() * 60 + local.minute();
    if (!Inside(quiet, minute)) {
        return std::nullopt;
    }
    // The end is later today, or tomorrow for a period that began this
    // evening.
    cctz::civil_day day(local);
    // Inside has passed, so a minute at or after the end can occur only before midnight in a
    // period that crosses it: at 23:00 (1380 >= 420) the end is tomorrow, at 03:00 (180) today.
    if (minute >= quiet.endMinute) {
        ++day;
    }
    const cctz::civil_second end(day.year(), day.month(), day.day(), quiet.endMinute / 60,
                                 quiet.endMinute % 60, 0);
    const cctz::time_zone::civil_lookup found = zone.lookup(end);
    // For a time that occurs once, `pre` is simply that time.
    const Seconds at =
        found.kind == cctz::time_zone::civil_lookup::SKIPPED ? found.trans : found.pre;
    return std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
}

}  // namespace kalvex::relay
