// A key's ids as text, and the answer to a request with a kept key.
#include "queue/kept_keys.h"

namespace kalvex::relay {

std::string JoinIds(const std::vector<std::int64_t>& ids) {
    std::string text;
    for (const std::int64_t id : ids) {
        text += (text.empty() ? "" : ",") + std::to_string(id);
    }
    return text;
}

// The text is cut at the commas: "4,5,6" gives 4, then 5 from index 2, then 6, after which start
// is 6, past the end, and the loop stops. An empty text gives no ids.
std::vector<std::int64_t> SplitIds(const std::string& text) {
    std::vector<std::int64_t> ids;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        ids.push_back(std::stoll(text.substr(start, comma - start)));
        start = comma + 1;
    }
    return ids;
}

std::optional<Queued> AnswerToKept(const KeptKey& kept, const NewMessage& message,
                                   std::int64_t nowMs) {
    // Fingerprints are compared when both sides have one, and before the window is looked at:
    // another request under a kept key conflicts however old the key is.
    if (!kept.fingerprint.empty() && !message.fingerprint.empty() &&
        kept.fingerprint != message.fingerprint) {
        return Queued{{}, false, true};
    }
    // A window of 0 sets no limit.
    if (message.keyWindowMs != 0 && nowMs - kept.createdMs >= message.keyWindowMs) {
        return std::nullopt;
    }
    return kept.answer;
}

}  // namespace kalvex::relay
