// Amounts of credit, held in hundredths so that repeated charges stay exact.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kalvex::sandbox::state {

using Cents = std::int64_t;

// Reads a non-negative amount written as digits with an optional point and
// one or two decimals ("100", "1.5", "1.25"); nullopt for anything else.
std::optional<Cents> ParseMoney(std::string_view text);

// Writes a non-negative `amount` with a point and two decimals ("98.75", "0.50").
std::string FormatMoney(Cents amount);

}  // namespace kalvex::sandbox::state
