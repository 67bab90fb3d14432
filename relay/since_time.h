// A point in time as an operator writes it for a listing: an RFC 3339 time
// ("2026-12-26T09:00:00Z", "2026-12-26T10:00:00+01:00") or a duration back
// from now ("90s", "10m", "2h", "1d").
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kalvex::relay {

// Milliseconds since the epoch; nullopt for anything else.
std::optional<std::int64_t> SinceMs(const std::string& text, std::int64_t nowMs);

}  // namespace kalvex::relay
