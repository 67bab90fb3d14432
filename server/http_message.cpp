// Reading a request's fields, query and path parameters, and percent-decoding.
#include "http_message.h"

#include <boost/url/decode_view.hpp>
#include <boost/url/params_view.hpp>
#include <boost/url/parse_query.hpp>
#include <boost/url/pct_string_view.hpp>

namespace kalvex::server {
namespace {

namespace urls = boost::urls;

}  // namespace

// Looks up a request's values by scanning lists in order, so the first of several equal names wins
// and names must match byte for byte. Path parameters arrive already decoded, while the query is
// parsed anew on each call, QueryValue going through QueryParameters. The views that Header and
// PathParameter return point into the request and must not outlive it.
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
        // Only a piece without name and '=' is dropped: "=x" stays, with an empty name, and "a"
        // gets an empty value.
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
    // One malformed parameter makes the whole query unreadable, even if `name` came before it.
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
        // Searching from 1 lets a run begin with its own '%': "a%41b" splits into "a" and "%41b".
        // Each run has at least one byte, so the loop ends.
        std::size_t end = text.find('%', 1);
        std::string_view run = text.substr(0, end);
        const auto encoded = urls::make_pct_string_view(run);
        if (encoded) {
            decoded += encoded->decode(options);
        } else {
            // For "%zz" the '%' is kept and "zz" decoded by itself; that rest holds no '%', so the
            // recursion goes one level deep.
            decoded += run.substr(0, 1);
            decoded += PercentDecode(run.substr(1), plusIsSpace);
        }
        text.remove_prefix(run.size());
    }
    return decoded;
}

}  // namespace kalvex::server
