// Small text helpers of HTTP fields and the like, for the server and the
// programs around it.
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

namespace kalvex::server {

// `text` with the ASCII letters in lower case (other bytes as they are).
inline std::string AsciiLower(std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lower;
}

// `text` without the spaces, tabs, CRs and LFs around it.
inline std::string_view TrimBlanks(std::string_view text) {
    const std::size_t first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) {
        return {};
    }
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// Whether `text` is one or more ASCII digits.
inline bool AllDigits(std::string_view text) {
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// `text` as a whole number from 0 to `max` (digits only, no sign);
// nullopt otherwise.
inline std::optional<long long> WholeNumber(std::string_view text, long long max) {
    constexpr std::size_t kMostDigits = 18;  // below the overflow of long long
    if (!AllDigits(text) || text.size() > kMostDigits) {
        return std::nullopt;
    }
    long long value = 0;
    for (const char c : text) {
        value = value * 10 + (c - '0');
    }
    return value <= max ? std::optional<long long>(value) : std::nullopt;
}

}  // namespace kalvex::server
