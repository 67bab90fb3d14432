// Trimming a recipient, telling whether it is a telephone number, its key
// for comparing, and the number the gateway makes of it.
#include "recipient.h"

#include <algorithm>
#include <iterator>

namespace kalvex::messaging {
namespace {

constexpr std::string_view kCzechCode = "420";
constexpr std::size_t kNationalDigits = 9;
constexpr std::size_t kMinInternationalDigits = 10;
constexpr std::size_t kMaxInternationalDigits = 15;

bool AllDigits(std::string_view text) {
    // all_of is true for an empty range, so emptiness is tested separately. CheckInternational
    // relies on this when it calls front().
    return !text.empty() &&
           std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool StartsWith(std::string_view text, std::string_view prefix) {
    // substr cuts at the end of a shorter text, so the comparison is then simply false.
    return text.substr(0, prefix.size()) == prefix;
}

// Without the white space of any kind around it (pretty-printed XML puts
// line breaks there) and without the spaces inside it.
std::string WithoutSpaces(std::string_view text) {
    constexpr std::string_view kWhiteSpace = " \t\r\n\v\f";
    const std::size_t first = text.find_first_not_of(kWhiteSpace);
    text = first == std::string_view::npos
               ? std::string_view()
               : text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);
    std::string result;
    // Only the space is dropped inside the number. A tab or line break between digits stays and
    // makes the later AllDigits test fail.
    std::copy_if(text.begin(), text.end(), std::back_inserter(result),
                 [](char c) { return c != ' '; });
    return result;
}

// `digits` is a number with its country code and without "+" or "00".
std::optional<std::string> CheckInternational(std::string_view digits) {
    // A "0" left after the prefix is refused, so "+00420601100100" is not read as a Czech number.
    if (!AllDigits(digits) || digits.front() == '0') {
        return std::nullopt;
    }
    // The Czech rule comes before the general range: "+4206011001" has 10 digits, enough for
    // another country, but is refused because 420 needs exactly 12.
    if (StartsWith(digits, kCzechCode)) {
        if (digits.size() != kCzechCode.size() + kNationalDigits) {
            return std::nullopt;
        }
        return std::string(digits);
    }
    if (digits.size() < kMinInternationalDigits || digits.size() > kMaxInternationalDigits) {
        return std::nullopt;
    }
    return std::string(digits);
}

}  // namespace

std::string TrimmedRecipient(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string RecipientProblem(const std::string& recipient) {
    const bool digits = recipient.find_first_of("0123456789") != std::string::npos;
    // The search from index 1 lets "+" stand only first, so "(+420)" is unusable. For a text of
    // one character or none it finds nothing.
    const bool allowed = recipient.find_first_not_of("0123456789+ -()") == std::string::npos &&
                         recipient.find('+', 1) == std::string::npos;
    if (!digits || !allowed || recipient.size() > kMaxRecipientLength) {
        return "unusable recipient '" + recipient + "': expected a telephone number";
    }
    return "";
}

// This checks nothing, so a key does not prove that GatewayNumber accepts the recipient.
// "00601100100" has the key "420601100100", while GatewayNumber refuses it because only 9 digits
// follow the "00".
std::string RecipientKey(const std::string& recipient) {
    std::string digits;
    for (const char c : recipient) {
        if (c >= '0' && c <= '9') {
            digits += c;
        }
    }
    // The "00" must go before the length is tested, since the 9-digit rule counts what remains.
    if (digits.compare(0, 2, "00") == 0) {
        digits.erase(0, 2);
    }
    if (digits.size() == 9) {
        digits.insert(0, "420");
    }
    return digits;
}

std::optional<std::string> GatewayNumber(std::string_view recipient) {
    // Only white space is removed here, so "601-100-100" passes RecipientProblem but yields
    // nullopt. `view` points into `number`, which must stay alive and unchanged while it is used.
    const std::string number = WithoutSpaces(recipient);
    std::string_view view = number;
    if (StartsWith(view, "+")) {
        return CheckInternational(view.substr(1));
    }
    if (StartsWith(view, "00")) {
        return CheckInternational(view.substr(2));
    }
    // Only a number written without a prefix gets "420" added; 9 digits behind "+" or "00" are too
    // few for CheckInternational.
    if (view.size() == kNationalDigits && AllDigits(view)) {
        return std::string(kCzechCode) + number;
    }
    return CheckInternational(view);
}

}  // namespace kalvex::messaging
