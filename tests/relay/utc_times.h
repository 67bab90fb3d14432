// Times for the relay's tests written as UTC dates and clock times.
#pragma once

#include <cstdint>
#include <ctime>

namespace kalvex::relay {

// Milliseconds since the epoch of a UTC date and time.
inline std::int64_t Utc(int year, int month, int day, int hour, int minute) {
    struct tm parts = {};
    parts.tm_year = year - 1900;
    parts.tm_mon = month - 1;
    parts.tm_mday = day;
    parts.tm_hour = hour;
    parts.tm_min = minute;
    return static_cast<std::int64_t>(timegm(&parts)) * 1000;
}

}  // namespace kalvex::relay
