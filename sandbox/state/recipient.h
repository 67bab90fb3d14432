// Recipient numbers as the gateway takes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kalvex::sandbox::state {

// The number the gateway stores for `recipient`, or nullopt when it is not a
// number it can deliver to. Spaces are dropped; Czech numbers (a bare 9-digit
// national number, or one behind "+420" or "00420") become "420" and the 9
// digits; other international numbers ("+" or "00" and 10 to 15 digits, or
// 10 to 15 bare digits) keep their digits without the prefix.
std::optional<std::string> NormaliseRecipient(std::string_view recipient);

}  // namespace kalvex::sandbox::state
