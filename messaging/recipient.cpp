// Trimming a recipient, telling whether it is a telephone number, and its
// key for comparing.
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

std::string RecipientKey(const std::string& recipient) {
    std::string digits;
    for (const char c : recipient) {
        if (c >= '0' && c <= '9') {
            digits += c;
        }
    }
    if (digits.compare(0, 2, "00") == 0) {
        digits.erase(0, 2);
    }
    if (digits.size() == 9) {
        digits.insert(0, "420");
    }
    return digits;
}

}  // namespace kalvex::messaging
