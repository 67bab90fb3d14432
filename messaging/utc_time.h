// Times as the programs write them, in UTC: ISO 8601 with milliseconds for
// their JSON and logs, and the gateway's own forms.
#pragma once

#include <chrono>
#include <string>

namespace kalvex::messaging {

using UtcClock = std::chrono::system_clock;

// "2024-03-01T10:00:00.250Z": ISO 8601 with milliseconds.
std::string IsoUtcTime(UtcClock::time_point time);

// `time` in the strftime `format` ("%Y%m%d%H%M%S": the gateway's own), whole seconds.
std::string UtcTime(UtcClock::time_point time, const char* format);

}  // namespace kalvex::messaging
