// Recipients checked and deduplicated by the gateway's number for them.
#include "recipients.h"

#include <set>

#include "recipient.h"

namespace kalvex::relay {

// Decides whether a recipient can be taken and drops repeated phones from a list, both by the
// number messaging::GatewayNumber gives.
std::string RecipientRefusal(const std::string& recipient) {
    const std::string trimmed = messaging::TrimmedRecipient(recipient);
    std::string problem = messaging::RecipientProblem(trimmed);
    if (problem.empty() && !messaging::GatewayNumber(trimmed)) {
        problem = "recipient '" + trimmed +
                  "' would be refused by the gateway: expected a Czech number of 9 digits "
                  "(or +420 and 9 digits) or + and an international number of 10 to 15 digits";
    }
    return problem;
}

std::vector<std::string> UniqueRecipients(const std::vector<std::string>& recipients) {
    std::vector<std::string> unique;
    std::set<std::string> seen;
    for (const std::string& recipient : recipients) {
        const std::optional<std::string> number = messaging::GatewayNumber(recipient);
        // A recipient without a gateway number is compared by its text, so two different refused
        // entries both stay while an exact repeat goes.
        if (seen.insert(number.value_or(recipient)).second) {
            unique.push_back(recipient);
        }
    }
    return unique;
}

}  // namespace kalvex::relay
