#include "money.h"

namespace kalvex::sandbox::state {
namespace {

constexpr Cents kCentsPerUnit = 100;
// Larger amounts are refused rather than risk overflow in the arithmetic.
constexpr Cents kMaxUnits = 1'000'000'000'000;

bool IsDigit(char c) {
    return c >= '0' && c <= '9';
}

}  // namespace

std::optional<Cents> ParseMoney(std::string_view text) {
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    if (whole.empty() || (point != std::string_view::npos && fraction.empty()) ||
        fraction.size() > 2) {
        return std::nullopt;
    }
    Cents units = 0;
    for (char c : whole) {
        if (!IsDigit(c) || units > kMaxUnits) {
            return std::nullopt;
        }
        units = units * 10 + (c - '0');
    }
    Cents cents = 0;
    for (std::size_t i = 0; i < 2; ++i) {
        const char c = i < fraction.size() ? fraction[i] : '0';
        if (!IsDigit(c)) {
            return std::nullopt;
        }
        cents = cents * 10 + (c - '0');
    }
    if (units > kMaxUnits) {
        return std::nullopt;
    }
    return units * kCentsPerUnit + cents;
}

std::string FormatMoney(Cents amount) {
    const Cents cents = amount % kCentsPerUnit;
    return std::to_string(amount / kCentsPerUnit) + (cents < 10 ? ".0" : ".") +
           std::to_string(cents);
}

}  // namespace kalvex::sandbox::state
