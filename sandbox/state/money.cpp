// Reading and writing amounts in hundredths.
#include "money.h"

#include "server/text.h"

namespace kalvex::sandbox::state {
namespace {

constexpr Cents kCentsPerUnit = 100;
// Larger amounts are refused rather than risk overflow in the arithmetic.
constexpr Cents kMaxUnits = 1'000'000'000'000;

}  // namespace

std::optional<Cents> ParseMoney(std::string_view text) {
    const std::size_t point = text.find('.');
    const std::string_view whole = text.substr(0, point);
    const std::string_view fraction =
        point == std::string_view::npos ? std::string_view() : text.substr(point + 1);
    // Digits are required on both sides of a point, so ".5" and "1." are refused. The limit of two
    // decimals also keeps 2 - fraction.size() below from wrapping around.
    if (whole.empty() || (point != std::string_view::npos && fraction.empty()) ||
        fraction.size() > 2) {
        return std::nullopt;
    }
    const std::optional<long long> units = server::WholeNumber(whole, kMaxUnits);
    // Pads on the right, so "1.5" gives "50" and 150 in all, not 105; without decimals it gives
    // "00".
    const std::string hundredths = std::string(fraction) + std::string(2 - fraction.size(), '0');
    const std::optional<long long> cents = server::WholeNumber(hundredths, kCentsPerUnit - 1);
    if (!units || !cents) {
        return std::nullopt;
    }
    return *units * kCentsPerUnit + *cents;
}

std::string FormatMoney(Cents amount) {
    // The remainder loses its leading zero, which ".0" puts back: 9805 splits into 98 and 5 and
    // becomes "98.05".
    const Cents cents = amount % kCentsPerUnit;
    return std::to_string(amount / kCentsPerUnit) + (cents < 10 ? ".0" : ".") +
           std::to_string(cents);
}

}  // namespace kalvex::sandbox::state
