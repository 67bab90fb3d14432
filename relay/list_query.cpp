// Reading a listing's query parameters, each checked, none unknown.
#include "list_query.h"

#include <charconv>

#include "since_time.h"

namespace kalvex::relay {

// Reads a listing's parameters one by one into a filter that starts with the default limit. A bad
// value is recorded under its parameter and reading goes on, so one answer can name several
// problems; the caller must check error before using the filter, which may be partly filled.
ListQuery ReadListQuery(const server::HttpRequest& request, std::int64_t nowMs) {
    ListQuery query;
    query.filter.limit = kDefaultListLimit;
    const std::optional<server::Parameters> parameters = request.QueryParameters();
    if (!parameters) {
        query.error = "the query is malformed";
        return query;
    }
    for (const auto& [name, value] : *parameters) {
        // The first problem of a name stands: "limit=0&limit=5" is refused, while of two usable
        // values the last wins.
        if (query.problems.count(name) != 0) {
            continue;
        }
        if (name == "state") {
            query.filter.state = StateFromWord(value);
            if (!query.filter.state) {
                query.problems[name] = "not a state: '" + value + "'";
            }
        } else if (name == "recipient") {
            query.filter.recipient = value;
            if (value.find_first_of("0123456789") == std::string::npos) {
                query.problems[name] = "not a telephone number: '" + value + "'";
            }
        } else if (name == "since") {
            const std::optional<std::int64_t> since = SinceMs(value, nowMs);
            if (!since || *since <= 0) {
                query.problems[name] =
                    "not an RFC 3339 time or a duration such as 2h: '" + value + "'";
            } else {
                query.filter.sinceMs = *since;
            }
        } else if (name == "limit") {
            std::size_t limit = 0;
            const auto [end, failure] =
                std::from_chars(value.data(), value.data() + value.size(), limit);
            // from_chars stops at the first character that is no digit, so "10x" fails on end; an
            // empty text or an overflow fails on failure.
            if (failure != std::errc() || end != value.data() + value.size() || limit < 1 ||
                limit > kMaxListLimit) {
                query.problems[name] = "must be 1 to " + std::to_string(kMaxListLimit);
            } else {
                query.filter.limit = limit;
            }
        } else {
            query.problems[name] = "unknown parameter (state, recipient, since, limit)";
            if (query.error.empty()) {
                query.error = "unknown parameter: " + name;
            }
        }
    }
    // An unknown parameter has already set a more telling error, which is kept.
    if (query.error.empty() && !query.problems.empty()) {
        query.error = "the query is not usable";
    }
    return query;
}

}  // namespace kalvex::relay
