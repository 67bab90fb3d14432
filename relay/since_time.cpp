// Reading a listing's `since`: an RFC 3339 time, or a duration before now.
#include "since_time.h"

#include <cctz/time_zone.h>

#include <chrono>

#include "flood.h"

namespace kalvex::relay {

std::optional<std::int64_t> SinceMs(const std::string& text, std::int64_t nowMs) {
    if (const std::optional<std::chrono::seconds> back = ParseDuration(text)) {
        return nowMs - std::chrono::duration_cast<std::chrono::milliseconds>(*back).count();
    }
    cctz::time_point<std::chrono::milliseconds> point;
    // RFC 3339: a "T" (or "t", or a blank) between date and time, an offset
    // or "Z"; fractions of a second to the millisecond.
    if (text.size() < 20 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) {
        return std::nullopt;
    }
    std::string normal = text;
    normal[10] = 'T';
    if (normal.back() == 'z') {
        normal.back() = 'Z';
    }
    if (!cctz::parse("%Y-%m-%dT%H:%M:%E*S%Ez", normal, cctz::utc_time_zone(), &point)) {
        return std::nullopt;
    }
    return point.time_since_epoch().count();
}

}  // namespace kalvex::relay
