// The request log: one line per request, without the query (which carries
// the login and the password).
#pragma once

#include <string>
#include <string_view>

#include "gateway.h"

namespace kalvex::sandbox {

// "<UTC time> <method> <route> <HTTP status> <outcome>\n", e.g.
// "2024-03-01T10:00:00.250Z POST /apixml30/receiver 200 accepted id=0123456789ab".
// Control characters and spaces in `method` and `path` are shown as '?', so
// that a request cannot forge or split log lines. A `status` of 0 (no
// answer was sent) is shown as "-".
std::string RequestLogLine(TimePoint time, std::string_view method, std::string_view path,
                           int status, std::string_view outcome);

}  // namespace kalvex::sandbox
