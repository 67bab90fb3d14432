#include "exchange.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>

namespace kalvex::server {
namespace {

namespace urls = boost::urls;

// The '/'-separated segments of `path` after its leading '/'.
std::vector<std::string_view> Segments(std::string_view path) {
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
    Parameters found;
    for (std::size_t i = 0; i < parts.size(); ++i) {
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

bool PatternMatches(std::string_view pattern, std::string_view path, Parameters& parameters) {
    if (!pattern.empty() && pattern.back() == '*') {
        const std::string_view prefix = pattern.substr(0, pattern.size() - 1);
        return path.substr(0, prefix.size()) == prefix;
    }
    if (!pattern.empty() && pattern.front() == '*') {
        const std::string_view suffix = pattern.substr(1);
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
        if (rest.substr(0, comma) == method) {
            return;
        }
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 2);
    }
    allow += allow.empty() ? "" : ", ";
    allow += method;
}

}  // namespace

std::optional<std::string_view> HttpRequest::Header(std::string_view name) const {
    for (const auto& [fieldName, value] : headers) {
        if (fieldName == name) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

std::optional<Parameters> HttpRequest::QueryParameters() const {
    if (query.empty()) {
        return Parameters();
    }
    const auto encoded = urls::parse_query(query);
    if (!encoded) {
        return std::nullopt;
    }
    urls::encoding_opts form;
    form.space_as_plus = true;
    Parameters parameters;
    for (const urls::param_pct_view& param : *encoded) {
        if (param.key.empty() && !param.has_value) {
            continue;  // "a=1&&b=2"
        }
        parameters.emplace_back(param.key.decode(form),
                                param.has_value ? param.value.decode(form) : std::string());
    }
    return parameters;
}

std::optional<std::string> HttpRequest::QueryValue(std::string_view name) const {
    const std::optional<Parameters> parameters = QueryParameters();
    if (!parameters) {
        return std::nullopt;
    }
    for (const auto& [key, value] : *parameters) {
        if (key == name) {
            return value;
        }
    }
    return std::nullopt;
}

std::optional<std::string_view> HttpRequest::PathParameter(std::string_view name) const {
    for (const auto& [key, value] : pathParameters) {
        if (key == name) {
            return std::string_view(value);
        }
    }
    return std::nullopt;
}

std::string PercentDecode(std::string_view text, bool plusIsSpace) {
    std::string decoded;
    decoded.reserve(text.size());
    urls::encoding_opts options;
    options.space_as_plus = plusIsSpace;
    // Decoded run by run, so that a '%' without two hex digits stands for itself.
    while (!text.empty()) {
        std::size_t end = text.find('%', 1);
        std::string_view run = text.substr(0, end);
        const auto encoded = urls::make_pct_string_view(run);
        if (encoded) {
            decoded += encoded->decode(options);
        } else {
            decoded += run.substr(0, 1);
            decoded += PercentDecode(run.substr(1), plusIsSpace);
        }
        text.remove_prefix(run.size());
    }
    return decoded;
}

void Router::Add(std::string method, std::string pattern, std::string name, Handler handler) {
    routes_.push_back({std::move(method), std::move(pattern), std::move(name), std::move(handler)});
}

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
        if (route.method == "GET" && getRoute == nullptr) {
            getRoute = &route;
            getParameters = std::move(parameters);
        }
        AddAllowed(allow, route.method);
        if (route.method == "GET") {
            AddAllowed(allow, "HEAD");
        }
    }
    if (method == "HEAD" && getRoute != nullptr) {
        return {&getRoute->handler, getRoute->name, 0, "", std::move(getParameters)};
    }
    if (allow.empty()) {
        return {nullptr, "", 404, "", {}};
    }
    return {nullptr, "", 405, std::move(allow), {}};
}

void Router::SetErrorFormat(ErrorFormat format) {
    errorFormat_ = std::move(format);
}

HttpResponse Router::Error(int status, std::string_view words) const {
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
