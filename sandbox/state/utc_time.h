// Times as the sandbox writes them, in UTC.
#pragma once

#include <string>

#include "clock.h"

namespace kalvex::sandbox::state {

// "2024-03-01T10:00:00.250Z": ISO 8601 with milliseconds.
std::string IsoUtcTime(TimePoint time);

// `time` in the strftime `format` ("%Y%m%d%H%M%S": the gateway's own), whole seconds.
std::string UtcTime(TimePoint time, const char* format);

}  // namespace kalvex::sandbox::state
