// Trimming a recipient and telling whether it is a telephone number.
#include "recipient.h"

namespace kalvex::messaging {

std::string TrimmedRecipient(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

std::string RecipientProblem(const std::string& recipient) {
    const bool digits = recipient.find_first_of("0123456789") != std::string::npos;
    const bool allowed = recipient.find_first_not_of("0123456789+ -()") == std::string::npos &&
                         recipient.find('+', 1) == std::string::npos;
    if (!digits || !allowed || recipient.size() > kMaxRecipientLength) {
        return "unusable recipient '" + recipient + "': expected a telephone number";
    }
    return "";
}

}  // namespace kalvex::messaging
