// Matching a request's method and path against the routes, and the server's
// own error answers.
#include "router.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>

#include "exchange.h"

namespace kalvex::server {
namespace {

namespace urls = boost::urls;

// The '/'-separated segments of `path` after its leading '/'.
std::vector<std::string_view> Segments(std::string_view path) {
    // Empty segments are kept: "/a//b/" gives "a", "", "b" and "", so a trailing slash changes the
    // count. The views point into the caller's text.
    std::vector<std::string_view> segments;
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    while (true) {
        const std::size_t slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) {
            return segments;
        }
        path.remove_prefix(slash + 1);
    }
}

// `segment` percent-decoded; nullopt when it is not well-formed.
std::optional<std::string> DecodedSegment(std::string_view segment) {
    const auto encoded = urls::make_pct_string_view(segment);
    if (!encoded) {
        return std::nullopt;
    }
    return encoded->decode();
}

// "{}" is too short to name a parameter and is compared as literal text.
bool IsParameter(std::string_view part) {
    return part.size() > 2 && part.front() == '{' && part.back() == '}';
}

// Whether `path` matches the segment pattern `pattern`; fills `parameters`.
bool SegmentsMatch(std::string_view pattern, std::string_view path, Parameters& parameters) {
    const std::vector<std::string_view> parts = Segments(pattern);
    const std::vector<std::string_view> segments = Segments(path);
    if (parts.size() != segments.size()) {
        return false;
    }
    // Collected apart, so that a mismatch in a later segment leaves the caller's `parameters`
    // untouched.
    Parameters found;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Decoding comes after splitting, so an encoded slash stays inside its segment: "a%2Fb"
        // matches "{id}" as "a/b".
        const std::optional<std::string> segment = DecodedSegment(segments[i]);
        if (!segment) {
            return false;
        }
        if (IsParameter(parts[i])) {
            if (segment->empty()) {
                return false;
            }
            found.emplace_back(std::string(parts[i].substr(1, parts[i].size() - 2)), *segment);
        } else if (*segment != parts[i]) {
            return false;
        }
    }
    parameters = std::move(found);
    return true;
}

// The kinds are tried in this order, so a pattern that begins or ends with '*' has any braces
// taken literally. Only the segment kind decodes the path; the other three compare it as sent, so
// "/%61" does not match an exact "/a".
bool PatternMatches(std::string_view pattern, std::string_view path, Parameters& parameters) {
    if (!pattern.empty() && pattern.back() == '*') {
        const std::string_view prefix = pattern.substr(0, pattern.size() - 1);
        return path.substr(0, prefix.size()) == prefix;
    }
    if (!pattern.empty() && pattern.front() == '*') {
        const std::string_view suffix = pattern.substr(1);
        // The length test must come first, as the subtraction would wrap around for a path shorter
        // than the suffix and substr would throw.
        return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
    }
    if (pattern.find('{') != std::string_view::npos) {
        return SegmentsMatch(pattern, path, parameters);
    }
    return pattern == path;
}

void AddAllowed(std::string& allow, std::string_view method) {
    if (method.empty()) {
        return;
    }
    std::string_view rest = allow;
    while (!rest.empty()) {
        const std::size_t comma = rest.find(", ");
        // Compares whole list entries rather than searching the text, so a method that is part of
        // a longer name is still added.
        if (rest.substr(0, comma) == method) {
            return;
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    allow += allow.empty() ? "" : ", ";
    allow += method;
}

}  // namespace

void Router::Add(std::string method, std::string pattern, std::string name, Handler handler) {
    routes_.push_back({std::move(method), std::move(pattern), std::move(name), std::move(handler)});
}

// Walks the routes in the order added and returns at the first that fits both path and method. The
// handler pointer in the result points into routes_, so it is valid only while the router lives
// and no further route is added.
Router::Match Router::Find(std::string_view method, std::string_view path) const {
    const Route* getRoute = nullptr;
    Parameters getParameters;
    std::string allow;
    for (const Route& route : routes_) {
        Parameters parameters;
        if (!PatternMatches(route.pattern, path, parameters)) {
            continue;
        }
        if (route.method == method) {
            return {&route.handler, route.name, 0, "", std::move(parameters)};
        }
        // The first matching GET route is only remembered, because a HEAD route of its own may
        // still follow in the list.
        if (route.method == "GET" && getRoute == nullptr) {
            getRoute = &route;
            getParameters = std::move(parameters);
        }
        // With GET and POST routes on a path, a DELETE ends up with "GET, HEAD, POST"; HEAD is
        // listed because GET routes answer it too.
        AddAllowed(allow, route.method);
        if (route.method == "GET") {
            AddAllowed(allow, "HEAD");
        }
    }
    if (method == "HEAD" && getRoute != nullptr) {
        return {&getRoute->handler, getRoute->name, 0, "", std::move(getParameters)};
    }
    // An empty list means that no route with a method matched the path, which separates 404 from
    // 405.
    if (allow.empty()) {
        return {nullptr, "", 404, "", {}};
    }
    return {nullptr, "", 405, std::move(allow), {}};
}

void Router::SetErrorFormat(ErrorFormat format) {
    errorFormat_ = std::move(format);
}

HttpResponse Router::Error(int status, std::string_view words) const {
    // An empty std::function tests false, so the plain-text answer serves until a format is set.
    if (errorFormat_) {
        return errorFormat_(status, words);
    }
    HttpResponse response;
    response.status = status;
    response.contentType = "text/plain";
    response.body = std::string(words) + "\n";
    return response;
}

}  // namespace kalvex::server
