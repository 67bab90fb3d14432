// A recipient as every sending program takes it: a telephone number written
// with digits, an optional leading "+", blanks, "-", "(" and ")".
#pragma once

#include <cstddef>
#include <string>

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

}  // namespace kalvex::messaging
