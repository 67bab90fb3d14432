// A route's quiet hours ("22:00-07:00", in the route's time zone): whether
// a time falls in them and when the period it falls in ends, on the civil
// clock of the zone, so that a period across midnight and one on the day
// the clocks change keep their hours of the wall clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kalvex::relay {

struct QuietHours {
    int startMinute = 0;  // of the day, 0 to 1439: the period's first
    int endMinute = 0;    // the first minute after it (not equal to the start)
};

// "22:00-07:00" (hours 00 to 23, blanks around "-" allowed); nullopt for
// anything else or when both ends are one time.
std::optional<QuietHours> ParseQuietHours(const std::string& text);
// "22:00-07:00".
std::string QuietHoursText(const QuietHours& quiet);

// When the quiet period that `nowMs` falls in ends (ms since the epoch),
// in the IANA zone `timeZone` (UTC when it cannot be loaded); nullopt when
// `nowMs` is outside quiet hours. An end in the hour skipped when clocks go
// forward is the moment they jump; an end in the hour repeated when they go
// back is its first occurrence.
std::optional<std::int64_t> QuietEndMs(const QuietHours& quiet, const std::string& timeZone,
                                       std::int64_t nowMs);

}  // namespace kalvex::relay
