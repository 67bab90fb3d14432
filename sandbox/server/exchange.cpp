/*
 * Picks the handler for a request's method and path, and reads single fields out of the request.
 * Router::Find tries the routes in the order Add stored them, so an earlier pattern wins over a
 * later one that also fits. Query text stays encoded until QueryValue splits it and passes each
 * piece to PercentDecode. A missing field is nullopt, which differs from one present but empty.
 */
#include "exchange.h"

namespace kalvex::sandbox::server {
namespace {

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

// The trailing star is tested first, so "*" alone is an empty prefix and fits every path. Only one
// star counts: in "*a*" the first is then an ordinary character.
bool PatternMatches(std::string_view pattern, std::string_view path) {
    if (!pattern.empty() && pattern.back() == '*') {
        const std::string_view prefix = pattern.substr(0, pattern.size() - 1);
        return path.substr(0, prefix.size()) == prefix;
    }
    if (!pattern.empty() && pattern.front() == '*') {
        const std::string_view suffix = pattern.substr(1);
        return path.size() >= suffix.size() && path.substr(path.size() - suffix.size()) == suffix;
    }
    return pattern == path;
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

std::optional<std::string> HttpRequest::QueryValue(std::string_view name) const {
    std::string_view rest = query;
    while (!rest.empty()) {
        const std::size_t end = rest.find('&');
        // Splitting comes before decoding, so an encoded "%26" or "%3D" stays inside its name or
        // value.
        const std::string_view pair = rest.substr(0, end);
        const std::size_t equals = pair.find('=');
        if (PercentDecode(pair.substr(0, equals), true) == name) {
            // A pair without '=' is all name and has an empty value. The test is needed because
            // npos + 1 wraps to 0, which would return the name as the value.
            return equals == std::string_view::npos ? std::string()
                                                    : PercentDecode(pair.substr(equals + 1), true);
        }
        if (end == std::string_view::npos) {
            break;
        }
        rest.remove_prefix(end + 1);
    }
    return std::nullopt;
}

std::string PercentDecode(std::string_view text, bool plusIsSpace) {
    std::string decoded;
    decoded.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (plusIsSpace && text[i] == '+') {
            // Both digits must exist and be hex, otherwise the '%' is kept as it stands. "%2B"
            // gives 2 * 16 + 11 = 43, a '+' that is not then read as a space.
            decoded += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
                   HexValue(text[i + 2]) >= 0) {
            decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            decoded += text[i];
        }
    }
    return decoded;
}

void Router::Add(std::string method, std::string pattern, std::string name, Handler handler) {
    routes_.push_back({std::move(method), std::move(pattern), std::move(name), std::move(handler)});
}

Router::Match Router::Find(std::string_view method, std::string_view path) const {
    bool otherMethod = false;
    for (const Route& route : routes_) {
        if (!PatternMatches(route.pattern, path)) {
            continue;
        }
        if (route.method == method) {
            return {&route.handler, route.name, 0};
        }
        // Remembered rather than returned, since a later route may still fit both path and method;
        // 405 is the answer only when none does.
        otherMethod = true;
    }
    return {nullptr, "", otherMethod ? 405 : 404};
}

}  // namespace kalvex::sandbox::server
