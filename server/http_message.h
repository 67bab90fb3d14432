// The request a handler is given and the response it gives: method, target,
// fields and body as values, the query and path parameters decoded.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kalvex::server {

// One request as read from the connection.
using Parameters = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;  // as sent, e.g. "POST"
    std::string target;  // the request target as sent (never logged)
    std::string path;    // the target up to the first '?', not decoded
    std::string query;   // what follows the first '?', not decoded; "" when none
    // Header fields in the order received; names in lower case.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // the decoded body (chunked framing removed)
    // The segments that the route's "{name}" parts matched, percent-decoded.
    Parameters pathParameters;

    // The first value of header `name` (lower case), or nullopt.
    std::optional<std::string_view> Header(std::string_view name) const;
    // The first value of query parameter `name`, form-decoded (%XX and '+'),
    // or nullopt when the query has no such parameter or is malformed.
    std::optional<std::string> QueryValue(std::string_view name) const;
    // Every query parameter in order, form-decoded; nullopt when the query
    // is malformed (a '%' without two hex digits, a character that a query
    // cannot hold).
    std::optional<Parameters> QueryParameters() const;
    // The segment that "{name}" of the route matched, or nullopt.
    std::optional<std::string_view> PathParameter(std::string_view name) const;
};

struct HttpResponse {
    int status = 200;
    std::string contentType;  // "" : no Content-Type field
    std::string body;
    // Further header fields (not Content-Length, Content-Type or Connection,
    // which the layer writes itself).
    std::vector<std::pair<std::string, std::string>> headers;
    // A few words for the request log; never a login, password or query.
    std::string logOutcome;
};

// `text` with each "%XX" turned into the byte XX (a '%' without two hex
// digits stands for itself) and, with `plusIsSpace`, each '+' into a space.
std::string PercentDecode(std::string_view text, bool plusIsSpace = false);

}  // namespace kalvex::server
