// The query of a listing (GET /api/v1/messages), read strictly: `state`,
// `recipient` (any written form of a number), `since` (an RFC 3339 time or
// a duration back from now) and `limit`; any other parameter, or a value
// that cannot be used, is a problem that names it, so that a typo never
// widens a listing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "queue/queue.h"
#include "server/http_message.h"

namespace kalvex::relay {

constexpr std::size_t kDefaultListLimit = 100;
constexpr std::size_t kMaxListLimit = 1000;

struct ListQuery {
    ListFilter filter;
    std::string error;                            // "" when usable
    std::map<std::string, std::string> problems;  // by parameter
};

ListQuery ReadListQuery(const server::HttpRequest& request, std::int64_t nowMs);

}  // namespace kalvex::relay
