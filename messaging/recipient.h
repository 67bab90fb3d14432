// A recipient as every sending program takes it: a telephone number written
// with digits, an optional leading "+", blanks, "-", "(" and ")"; and the
// number the gateway makes of it, or its refusal.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kalvex::messaging {

constexpr std::size_t kMaxRecipientLength = 40;

// `text` without the blanks (spaces, tabs) around it; "" when it is blank.
std::string TrimmedRecipient(const std::string& text);

// "" when `recipient` (trimmed) is usable: at least one digit, only the
// characters above, "+" only first, at most kMaxRecipientLength bytes; else
// "unusable recipient '...': expected a telephone number".
std::string RecipientProblem(const std::string& recipient);

// The number in one form for comparing: its digits, a leading "00" dropped
// and the country code 420 put before a 9-digit national number, so that
// "+420 601 100 100", "00420601100100" and "601100100" have one key.
std::string RecipientKey(const std::string& recipient);

// The number the gateway stores for `recipient`, or nullopt when it is not a
// number it can deliver to (it refuses the message). White space around it
// and spaces inside are dropped; Czech numbers (a bare 9-digit national
// number, or one behind "+420" or "00420") become "420" and the 9 digits;
// other international numbers ("+" or "00" and 10 to 15 digits, or 10 to 15
// bare digits) keep their digits without the prefix. Two recipients are one
// phone when their numbers are equal.
std::optional<std::string> GatewayNumber(std::string_view recipient);

}  // namespace kalvex::messaging
