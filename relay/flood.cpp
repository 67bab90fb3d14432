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

void FloodControl::Refill(Bucket& bucket, FloodTime now) const {
    if (!bucket.rate) {
        return;
    }
    const double capacity = static_cast<double>(bucket.rate->count);
    if (now > bucket.updated) {
        const double elapsed = std::chrono::duration<double>(now - bucket.updated).count();
        const double per = std::chrono::duration<double>(bucket.rate->per).count();
        bucket.tokens = std::min(capacity, bucket.tokens + elapsed * capacity / per);
        bucket.updated = now;
    }
    bucket.tokens = std::min(bucket.tokens, capacity);
}

bool FloodControl::UnderCap(FloodTime now) {
    while (!sent_.empty() && sent_.front() <= now - kCapWindow) {
        sent_.pop_front();
    }
    return limits_.dailyCap == 0 || sent_.size() < limits_.dailyCap;
}

std::optional<FloodTime> FloodControl::CapFreeAt() const {
    if (limits_.dailyCap == 0 || sent_.size() < limits_.dailyCap) {
        return std::nullopt;
    }
    return sent_[sent_.size() - limits_.dailyCap] + kCapWindow;
}

void FloodControl::CountSent(FloodTime when) {
    sent_.insert(std::upper_bound(sent_.begin(), sent_.end(), when), when);
}

bool FloodControl::Offer(const std::string& recipient, const std::optional<Rate>& rate,
                         FloodMessage message, FloodTime now) {
    auto it = buckets_.find(recipient);
    if (it == buckets_.end() && rate) {
        Bucket bucket;
        bucket.tokens = static_cast<double>(rate->count);  // a new bucket starts full
        bucket.updated = now;
        it = buckets_.emplace(recipient, std::move(bucket)).first;
    }
    if (it != buckets_.end()) {
        Bucket& bucket = it->second;
        Refill(bucket, now);
        bucket.rate = rate;
        Refill(bucket, now);
    }
    const bool behindHeld = it != buckets_.end() && !it->second.held.empty();
    const bool token = it == buckets_.end() || !it->second.rate || it->second.tokens + kSlack >= 1;
    if (!behindHeld && token && UnderCap(now)) {
        if (it != buckets_.end() && it->second.rate) {
            it->second.tokens -= 1;
        }
        sent_.push_back(now);
        return true;
    }
    if (it == buckets_.end()) {
        Bucket bucket;
        bucket.updated = now;
        it = buckets_.emplace(recipient, std::move(bucket)).first;
    }
    it->second.held.push_back({std::move(message), now});
    return false;
}

MergedMessage FloodControl::Merge(const std::string& recipient,
                                  std::deque<HeldMessage>& held) const {
    MergedMessage merged;
    merged.recipient = recipient;
    std::string text;
    if (held.size() == 1) {
        text = held.front().message.text;
    } else {
        text = "+" + std::to_string(held.size()) + ":";
        const char* separator = " ";
        for (const HeldMessage& one : held) {
            const std::string& summary =
                one.message.summary.empty() ? one.message.text : one.message.summary;
            text += separator + summary;
            separator = ", ";
        }
    }
    for (const HeldMessage& one : held) {
        merged.ids.push_back(one.message.id);
    }
    held.clear();
    const bool single = merged.ids.size() == 1;
    const std::size_t parts = limits_.maxParts != 0 ? limits_.maxParts : (single ? 0 : 1);
    if (parts == 0) {
        merged.text = text;
    } else {
        CutText cut = CutToParts(text, parts);
        merged.text = std::move(cut.text);
        merged.cut = cut.cut;
    }
    return merged;
}

std::vector<MergedMessage> FloodControl::Due(FloodTime now) {
    // Recipients by the age of their oldest held message, so that under the
    // cap the longest waiting goes first.
    std::vector<std::pair<FloodTime, std::string>> waiting;
    for (const auto& [recipient, bucket] : buckets_) {
        if (!bucket.held.empty()) {
            waiting.emplace_back(bucket.held.front().since, recipient);
        }
    }
    std::sort(waiting.begin(), waiting.end());
    std::vector<MergedMessage> due;
    for (const auto& entry : waiting) {
        Bucket& bucket = buckets_.at(entry.second);
        Refill(bucket, now);
        if ((bucket.rate && bucket.tokens + kSlack < 1) || !UnderCap(now)) {
            continue;
        }
        if (bucket.rate) {
            bucket.tokens -= 1;
        }
        sent_.push_back(now);
        due.push_back(Merge(entry.second, bucket.held));
    }
    return due;
}

std::optional<FloodTime> FloodControl::NextDue(FloodTime now) const {
    std::optional<FloodTime> next;
    for (const auto& [recipient, bucket] : buckets_) {
        if (bucket.held.empty()) {
            continue;
        }
        FloodTime at = now;
        if (bucket.rate) {
            Bucket copy = bucket;
            Refill(copy, now);
            if (copy.tokens + kSlack < 1) {
                const double per = std::chrono::duration<double>(bucket.rate->per).count();
                const double wait =
                    (1 - copy.tokens) * per / static_cast<double>(bucket.rate->count);
                at = now + std::chrono::duration_cast<FloodClock::duration>(
                               std::chrono::duration<double>(std::ceil(wait * 1000) / 1000));
            }
        }
        if (!next || at < *next) {
            next = at;
        }
    }
    if (next) {
        const auto capFree = CapFreeAt();
        if (capFree && *capFree > *next) {
            next = capFree;
        }
    }
    return next;
}

void FloodControl::Forget(std::uint64_t id) {
    for (auto& [recipient, bucket] : buckets_) {
        auto& held = bucket.held;
        held.erase(std::remove_if(held.begin(), held.end(),
                                  [id](const HeldMessage& one) { return one.message.id == id; }),
                   held.end());
    }
}

std::size_t FloodControl::Held() const {
    std::size_t count = 0;
    for (const auto& entry : buckets_) {
        count += entry.second.held.size();
    }
    return count;
}

}  // namespace kalvex::relay
