// The recipients the relay takes, by the gateway's rules: a telephone
// number the gateway would deliver to, each phone once however it is
// written ("601234567" and "+420 601 234 567" are one).
#pragma once

#include <string>
#include <vector>

namespace kalvex::relay {

// "" when the relay takes `recipient` (trimmed); else why not, naming it:
// not a telephone number (messaging::RecipientProblem), or a number the
// gateway would refuse (messaging::GatewayNumber).
std::string RecipientRefusal(const std::string& recipient);

// `recipients` with each phone once: the first written form of each number,
// in order. A recipient the gateway would refuse is kept as it is.
std::vector<std::string> UniqueRecipients(const std::vector<std::string>& recipients);

}  // namespace kalvex::relay
