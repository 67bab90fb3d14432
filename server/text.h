// Small text helpers of HTTP fields and the like, for the server and the
// programs around it.
#pragma once

#include <algorithm>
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

}  // namespace kalvex::server
