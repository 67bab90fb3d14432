// Flood control's logic: the token bucket per recipient, merging the messages
// that waited, the daily cap.
#include "flood.h"

#include <algorithm>
#include <cmath>

#include "sent_text.h"

namespace kalvex::relay {
namespace {

constexpr std::chrono::hours kCapWindow{24};
// Tokens are fractions: one that the clock says is due counts, rounding aside.
constexpr double kSlack = 1e-9;
constexpr std::size_t kMaxRateCount = 100000;
constexpr std::chrono::seconds kMaxDuration{366LL * 24 * 3600};

std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A whole number of at most 9 digits, nullopt for anything else.
std::optional<long long> Number(const std::string& digits) {
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoll(digits);
}

std::string DurationText(std::chrono::seconds duration) {
    const long long seconds = duration.count();
    for (const auto& [unit, letter] :
         {std::pair<long long, char>{86400, 'd'}, {3600, 'h'}, {60, 'm'}}) {
        if (seconds % unit == 0) {
            return std::to_string(seconds / unit) + letter;
        }
    }
    return std::to_string(seconds) + "s";
}

}  // namespace

std::optional<std::chrono::seconds> ParseDuration(const std::string& text) {
    if (text.size() < 2) {
        return std::nullopt;
    }
    const auto number = Number(text.substr(0, text.size() - 1));
    long long unit = 0;
    switch (text.back()) {
        case 's':
            unit = 1;
            break;
        case 'm':
            unit = 60;
            break;
        case 'h':
            unit = 3600;
            break;
        case 'd':
            unit = 86400;
            break;
        default:
            return std::nullopt;
    }
    if (!number || *number == 0 || *number > kMaxDuration.count() / unit) {
        return std::nullopt;
    }
    return std::chrono::seconds(*number * unit);
}

std::optional<Rate> ParseRate(const std::string& text) {
    const std::size_t per = text.find(" per ");
    if (per == std::string::npos) {
        return std::nullopt;
    }
    const auto count = Number(Trimmed(text.substr(0, per)));
    const auto duration = ParseDuration(Trimmed(text.substr(per + 5)));
    if (!count || *count == 0 || static_cast<std::size_t>(*count) > kMaxRateCount || !duration) {
        return std::nullopt;
    }
    return Rate{static_cast<std::size_t>(*count), *duration};
}

bool FloodControl::UnderCap(FloodTime now) {
    while (!sent_.empty() && sent_.front() <= now - kCapWindow) {
        sent_.pop_front();
    }
    return limits_.dailyCap == 0 || sent_.size() < limits_.dailyCap;
}

void FloodControl::CountSent(FloodTime when) {
    sent_.insert(std::upper_bound(sent_.begin(), sent_.end(), when), when);
}

std::string FloodControl::Text(const std::vector<FloodMessage>& messages, bool& cut) const {
    std::string text;
    if (messages.size() == 1) {
        text = messages.front().text;
    } else {
        text = "+" + std::to_string(messages.size()) + ":";
        const char* separator = " ";
        for (const FloodMessage& message : messages) {
            text += separator + (message.summary.empty() ? message.text : message.summary);
            separator = ", ";
        }
    }
    const std::size_t parts =
        limits_.maxParts != 0 ? limits_.maxParts : (messages.size() == 1 ? 0 : 1);
    if (parts == 0) {
        cut = false;
        return text;
    }
    CutText fitted = CutToParts(text, parts);
    cut = fitted.cut;
    return fitted.text;
}

FloodVerdict FloodControl::Admit(const std::string& recipient, const std::optional<Rate>& rate,
                                 const std::vector<FloodMessage>& messages, FloodTime now) {
    FloodVerdict verdict;
    Bucket* bucket = nullptr;
    if (rate) {
        const double capacity = static_cast<double>(rate->count);
        const double per = std::chrono::duration<double>(rate->per).count();
        auto it = buckets_.find(recipient);
        if (it == buckets_.end()) {
            it = buckets_.emplace(recipient, Bucket{capacity, now}).first;  // starts full
        }
        bucket = &it->second;
        if (now > bucket->updated) {
            const double elapsed = std::chrono::duration<double>(now - bucket->updated).count();
            bucket->tokens += elapsed * capacity / per;
            bucket->updated = now;
        }
        bucket->tokens = std::min(bucket->tokens, capacity);
        if (bucket->tokens + kSlack < 1) {
            const double wait = (1 - bucket->tokens) * per / capacity;
            verdict.notBefore =
                now + std::chrono::duration_cast<FloodClock::duration>(
                          std::chrono::duration<double>(std::ceil(wait * 1000) / 1000));
            verdict.why = "rate " + std::to_string(rate->count) + " per " + DurationText(rate->per);
        }
    }
    if (!UnderCap(now)) {
        const FloodTime capFree = sent_[sent_.size() - limits_.dailyCap] + kCapWindow;
        if (verdict.why.empty() || capFree > verdict.notBefore) {
            verdict.notBefore = capFree;
            verdict.why = "daily cap " + std::to_string(limits_.dailyCap);
        }
    }
    if (!verdict.why.empty() || messages.empty()) {
        return verdict;
    }
    if (bucket != nullptr) {
        bucket->tokens = std::max(0.0, bucket->tokens - 1);
    }
    CountSent(now);
    verdict.send = true;
    verdict.text = Text(messages, verdict.cut);
    return verdict;
}

}  // namespace kalvex::relay
