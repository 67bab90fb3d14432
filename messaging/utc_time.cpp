// Formatting a time in UTC.
#include "utc_time.h"

#include <cstdio>
#include <ctime>

namespace kalvex::messaging {

std::string UtcTime(UtcClock::time_point time, const char* format) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(time));
    std::tm parts{};
    // gmtime_r fills the caller's struct, where gmtime would share a static one between threads.
    gmtime_r(&seconds, &parts);
    char text[64];
    // strftime returns 0 when the result and its terminator do not fit in 64 bytes, and the caller
    // then gets "".
    const std::size_t length = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, length);
}

std::string IsoUtcTime(UtcClock::time_point time) {
    const auto sinceEpoch = time.time_since_epoch();
    // Rounding down keeps the milliseconds within 0 to 999 before 1970 too: -250 ms becomes second
    // -1 and ".750Z".
    const auto seconds = std::chrono::floor<std::chrono::seconds>(sinceEpoch);
    const auto millis = std::chrono::duration_cast<std::chrono::milliseconds>(sinceEpoch - seconds);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03dZ", static_cast<int>(millis.count()));
    return UtcTime(UtcClock::time_point(std::chrono::duration_cast<UtcClock::duration>(seconds)),
                   "%Y-%m-%dT%H:%M:%S") +
           fraction;
}

}  // namespace kalvex::messaging
