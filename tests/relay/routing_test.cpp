// A route's routing as tables: quiet hours on a zone's civil clock (across
// midnight, on the days the clocks change).
#include <gtest/gtest.h>

#include <string>

#include "quiet_hours.h"

namespace kalvex::relay {
namespace {

// Milliseconds of a UTC time written "2026-03-29T00:30:00".
std::int64_t Utc(int year, int month, int day, int hour, int minute) {
    struct tm parts = {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    return static_cast<std::int64_t>(timegm(&parts)) * 1000;
}

TEST(QuietHoursTest, ParsesTwoClockTimesAndRefusesTheRest) {
    const auto night = ParseQuietHours("22:00-07:00");
    ASSERT_TRUE(night);
    EXPECT_EQ(night->startMinute, 22 * 60);
    EXPECT_EQ(night->endMinute, 7 * 60);
    EXPECT_EQ(QuietHoursText(*ParseQuietHours(" 08:30 - 17:05 ")), "08:30-17:05");
    for (const char* bad : {"", "22:00", "22-07", "22:00-07:00-08:00", "24:00-07:00", "22:60-07:00",
                            "7:00-08:00", "22:00-22:00", "22:00 07:00"}) {
        EXPECT_FALSE(ParseQuietHours(bad)) << bad;
    }
}

TEST(QuietHoursTest, EndOfThePeriodOnTheZonesCivilClock) {
    const QuietHours night = *ParseQuietHours("22:00-07:00");
    const QuietHours day = *ParseQuietHours("09:00-17:00");
    // Prague is UTC+1 in winter, UTC+2 in summer; the clocks went forward
    // on 2026-03-29 at 02:00 and back on 2026-10-25 at 03:00.
    struct Case {
        const char* what;
        QuietHours quiet;
        std::string zone;
        std::int64_t now;
        std::int64_t end;  // 0: not quiet
    };
    const Case cases[] = {
        {"evening, before midnight", night, "Europe/Prague", Utc(2026, 12, 26, 21, 30),
         Utc(2026, 12, 27, 6, 0)},
        {"the first minute", night, "Europe/Prague", Utc(2026, 12, 26, 21, 0),
         Utc(2026, 12, 27, 6, 0)},
        {"a minute before", night, "Europe/Prague", Utc(2026, 12, 26, 20, 59), 0},
        {"after midnight", night, "Europe/Prague", Utc(2026, 12, 27, 3, 0),
         Utc(2026, 12, 27, 6, 0)},
        {"at its end", night, "Europe/Prague", Utc(2026, 12, 27, 6, 0), 0},
        {"the day", night, "Europe/Prague", Utc(2026, 12, 27, 12, 0), 0},
        {"night into the spring change: 9 hours are 8", night, "Europe/Prague",
         Utc(2026, 3, 28, 21, 0), Utc(2026, 3, 29, 5, 0)},
        {"night into the autumn change: 9 hours are 10", night, "Europe/Prague",
         Utc(2026, 10, 24, 20, 0), Utc(2026, 10, 25, 6, 0)},
        {"in UTC", night, "UTC", Utc(2026, 12, 26, 23, 0), Utc(2026, 12, 27, 7, 0)},
        {"a day period", day, "Europe/Prague", Utc(2026, 7, 1, 10, 0), Utc(2026, 7, 1, 15, 0)},
        {"after a day period", day, "Europe/Prague", Utc(2026, 7, 1, 15, 0), 0},
    };
    for (const Case& c : cases) {
        const auto end = QuietEndMs(c.quiet, c.zone, c.now);
        EXPECT_EQ(end.value_or(0), c.end) << c.what;
    }
    // An end in the hour the clocks skip is the moment they jump; one in the
    // hour they repeat is its first occurrence.
    const QuietHours toSkipped = *ParseQuietHours("01:00-02:30");
    EXPECT_EQ(QuietEndMs(toSkipped, "Europe/Prague", Utc(2026, 3, 29, 0, 30)),
              Utc(2026, 3, 29, 1, 0));
    const QuietHours toRepeated = *ParseQuietHours("01:00-02:30");
    EXPECT_EQ(QuietEndMs(toRepeated, "Europe/Prague", Utc(2026, 10, 24, 23, 30)),
              Utc(2026, 10, 25, 0, 30));
}

}  // namespace
}  // namespace kalvex::relay
