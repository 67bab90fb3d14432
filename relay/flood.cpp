// Flood control's logic: the token bucket of a route and recipient, the
// daily cap, and the one text of the messages that waited.
#include "flood.h"

#include <algorithm>
#include <cmath>

#include "held_digest.h"
#include "sent_text.h"

namespace kalvex::relay {
namespace {

// Tokens are fractions: one that the clock says is due counts, rounding aside.
constexpr double kSlack = 1e-9;
// Admit() divides by the count, so ParseRate() refuses zero as well as anything above this.
constexpr std::size_t kMaxRateCount = 100000;
constexpr std::chrono::seconds kMaxDuration{366LL * 24 * 3600};

// Strips spaces and tabs from both ends. A text of blanks alone has to return early, since
// substr() throws when its start is npos.
std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) {
        return "";
    }
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// A whole number of at most 9 digits, nullopt for anything else.
std::optional<long long> Number(const std::string& digits) {
    // Signs, points and inner blanks are refused as non-digits, and the limit of nine digits keeps
    // stoll() from overflowing.
    if (digits.empty() || digits.size() > 9 ||
        digits.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    return std::stoll(digits);
}

// Takes the largest unit that divides the duration evenly, so nothing is rounded: 7200 seconds
// give "2h", 600 give "10m", and 90 fit no larger unit and stay "90s".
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

// The last character picks the unit and all before it must be digits: "10m" gives 10 times 60, or
// 600 seconds, while "1h30m" fails in Number().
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
    // Dividing the maximum by the unit checks the range before the multiplication: for days
    // 31622400 / 86400 is 366, so "366d" passes and "367d" does not. Zero is refused because
    // Refilled() divides by the duration.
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
    // Further blanks around either part are trimmed, but the word itself needs a plain space on
    // both sides, as the search is for those five characters.
    const auto count = Number(Trimmed(text.substr(0, per)));
    const auto duration = ParseDuration(Trimmed(text.substr(per + 5)));
    if (!count || *count == 0 || static_cast<std::size_t>(*count) > kMaxRateCount || !duration) {
        return std::nullopt;
    }
    return Rate{static_cast<std::size_t>(*count), *duration};
}

std::string RateText(const Rate& rate) {
    return "rate " + std::to_string(rate.count) + " per " + DurationText(rate.per);
}

namespace {

double PerMs(const Rate& rate) {
    return static_cast<double>(
        std::chrono::duration_cast<std::chrono::milliseconds>(rate.per).count());
}

}  // namespace

// Adds tokens in proportion to the time passed. At 5 per 10m, 120000 ms bring 120000 * 5 / 600000
// = 1 token; fractions are kept, so frequent calls lose nothing.
Bucket Refilled(const std::optional<Bucket>& stored, const Rate& rate, std::int64_t nowMs) {
    const double capacity = static_cast<double>(rate.count);
    if (!stored) {
        return Bucket{capacity, nowMs};
    }
    Bucket bucket = *stored;
    // When the clock stands still or steps back, both the tokens and the time stay as stored;
    // moving the time back would credit the same span twice.
    if (nowMs > bucket.updatedMs) {
        bucket.tokens += static_cast<double>(nowMs - bucket.updatedMs) * capacity / PerMs(rate);
        bucket.updatedMs = nowMs;
    }
    // Applied even when no time has passed, so a bucket stored under a larger count shrinks to the
    // present one: 8 tokens at a count of 5 become 5.
    bucket.tokens = std::min(bucket.tokens, capacity);
    return bucket;
}

// Asks the bucket first, then the cap, and takes a token only when neither holds the send. An
// empty `why` means that nothing holds it so far, which the later steps rely on. A held verdict
// carries the refilled bucket with no token taken.
FloodVerdict Admit(const std::optional<Rate>& rate, const std::optional<Bucket>& stored,
                   std::size_t dailyCap, std::optional<std::int64_t> capFreeMs,
                   std::int64_t nowMs) {
    FloodVerdict verdict;
    if (rate) {
        verdict.bucket = Refilled(stored, *rate, nowMs);
        if (verdict.bucket.tokens + kSlack < 1) {
            // The missing fraction of a token turned into time: with 0.25 tokens at 5 per 10m,
            // 0.75 * 600000 / 5 = 90000 ms. Rounding up keeps the retry from coming just before
            // the token is due.
            const double waitMs =
                (1 - verdict.bucket.tokens) * PerMs(*rate) / static_cast<double>(rate->count);
            verdict.notBeforeMs = nowMs + static_cast<std::int64_t>(std::ceil(waitMs));
            verdict.why = RateText(*rate);
        }
    }
    // The cap replaces the bucket's answer only if it frees later, so that time and reason always
    // belong to the same limit.
    if (dailyCap != 0 && capFreeMs && *capFreeMs > nowMs &&
        (verdict.why.empty() || *capFreeMs > verdict.notBeforeMs)) {
        verdict.notBeforeMs = *capFreeMs;
        verdict.why = "daily cap " + std::to_string(dailyCap);
    }
    if (!verdict.why.empty()) {
        return verdict;
    }
    if (rate) {
        // The slack admits a bucket a hair under one token, which would go negative here without
        // the floor of zero.
        verdict.bucket.tokens = std::max(0.0, verdict.bucket.tokens - 1);
    }
    verdict.send = true;
    return verdict;
}

// The time of the last refill is left alone, so the span since then is still credited by the next
// Refilled().
Bucket GiveBack(const Bucket& bucket, const Rate& rate) {
    Bucket back = bucket;
    back.tokens = std::min(back.tokens + 1, static_cast<double>(rate.count));
    return back;
}

std::optional<std::int64_t> CapFreeMs(const std::vector<std::int64_t>& sentMs,
                                      std::size_t dailyCap) {
    if (dailyCap == 0 || sentMs.size() < dailyCap) {
        return std::nullopt;
    }
    // The cap has room again once fewer than `dailyCap` sends remain in the window. With 5 sends
    // and a cap of 3 that is index 2: when the third oldest expires, two are left. This needs the
    // times in ascending order.
    return sentMs[sentMs.size() - dailyCap] + kCapWindowMs;
}

MergedText Merge(const std::vector<FloodMessage>& messages, std::size_t maxParts) {
    // One alerts' summary is enough to send the whole list to HeldDigest(), because such a summary
    // is a marked record that must not be joined into the plain list below.
    if (messages.size() > 1 &&
        std::any_of(messages.begin(), messages.end(),
                    [](const FloodMessage& message) { return IsAlertsSummary(message.summary); })) {
        std::vector<HeldMessage> held;
        for (const FloodMessage& message : messages) {
            held.push_back(HeldMessage{message.text, message.summary});
        }
        Digest digest = HeldDigest(held, maxParts);
        return MergedText{std::move(digest.text), digest.cut};
    }
    std::string text;
    if (messages.size() == 1) {
        text = messages.front().text;
    } else {
        // Two messages give "+2: DiskFull db1, LinkDown sw2"; one without a summary is listed with
        // its full text.
        text = "+" + std::to_string(messages.size()) + ":";
        const char* separator = " ";
        for (const FloodMessage& message : messages) {
            text += separator + (message.summary.empty() ? message.text : message.summary);
            separator = ", ";
        }
    }
    // Without a limit a single message keeps its full length, while a merged one is still held to
    // one part, as its length grows with the number of messages.
    const std::size_t parts = maxParts != 0 ? maxParts : (messages.size() == 1 ? 0 : 1);
    if (parts == 0) {
        return MergedText{text, false};
    }
    CutText fitted = CutToParts(text, parts);
    return MergedText{std::move(fitted.text), fitted.cut};
}

}  // namespace kalvex::relay
