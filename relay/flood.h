// Flood control, as pure logic over times the caller gives (so a test or the
// queue's clock drives it): a token bucket per recipient, the messages held
// while a bucket is empty and merged into one when it allows the next, a
// daily cap over all routes, and the part limit of one message. Nothing here
// is durable: the caller keeps the messages themselves, by its own ids, and
// tells a new FloodControl what it sent in the last 24 hours after a start.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kalvex::relay {

using FloodClock = std::chrono::system_clock;
using FloodTime = FloodClock::time_point;

// At most `count` messages per `per` to one recipient; a recipient's bucket
// starts full and gains one message every per / count.
struct Rate {
    std::size_t count = 0;
    std::chrono::seconds per{0};
};

// "90s", "10m", "2h", "1d" (a whole number and its unit); nullopt for
// anything else, zero, or more than 366 days.
std::optional<std::chrono::seconds> ParseDuration(const std::string& text);
// "5 per 10m" (blanks around "per"; the count 1 to 100000); nullopt otherwise.
std::optional<Rate> ParseRate(const std::string& text);

struct FloodLimits {
    std::size_t dailyCap = 0;  // messages in any 24 hours, all recipients; 0 = no cap
    std::size_t maxParts = 0;  // GSM 03.38 parts a message may take as sent; 0 = no limit
};

// One message offered for sending.
struct FloodMessage {
    std::uint64_t id = 0;  // the caller's
    std::string text;      // UTF-8, as it would be sent alone
    std::string summary;   // its short form in a merged message ("DiskFull db1")
};

// Held messages of one recipient, merged into the one message to send now.
struct MergedMessage {
    std::string recipient;
    std::vector<std::uint64_t> ids;  // the held messages it stands for, oldest first
    // The one held text as it was, or "+N: summary, summary, …" for N held,
    // cut to the part limit (to one part when there is none).
    std::string text;
    bool cut = false;  // the text was cut
};

class FloodControl {
  public:
    explicit FloodControl(FloodLimits limits) : limits_(limits) {}

    // Whether a text of that many parts is allowed.
    bool PartsAllowed(std::size_t parts) const {
        return limits_.maxParts == 0 || parts <= limits_.maxParts;
    }

    // True when `message` may go to `recipient` now: a token of its bucket
    // (none without a `rate`) and a place under the daily cap are taken.
    // False when it is held: it comes back merged from Due(), unless Forget()
    // removed it first. A recipient who has messages held gets each new one
    // held behind them, so the order is kept.
    bool Offer(const std::string& recipient, const std::optional<Rate>& rate, FloodMessage message,
               FloodTime now);

    // For each recipient whose held messages may go now (a token and a place
    // under the cap), one message for all of them; the oldest held first.
    std::vector<MergedMessage> Due(FloodTime now);

    // When Due() next has something to give; nullopt when nothing is held.
    std::optional<FloodTime> NextDue(FloodTime now) const;

    // Drops a held message (expired, or given up by the caller).
    void Forget(std::uint64_t id);

    // A message sent at `when` (before this object existed) counted under
    // the daily cap.
    void CountSent(FloodTime when);

    // Messages held now, over all recipients.
    std::size_t Held() const;

  private:
    struct HeldMessage {
        FloodMessage message;
        FloodTime since;
    };
    struct Bucket {
        std::optional<Rate> rate;
        double tokens = 0;
        FloodTime updated;
        std::deque<HeldMessage> held;
    };

    void Refill(Bucket& bucket, FloodTime now) const;
    bool UnderCap(FloodTime now);
    std::optional<FloodTime> CapFreeAt() const;
    MergedMessage Merge(const std::string& recipient, std::deque<HeldMessage>& held) const;

    FloodLimits limits_;
    std::map<std::string, Bucket> buckets_;  // recipients with a rate or with messages held
    std::deque<FloodTime> sent_;             // send times of the last 24 hours, for the cap
};

}  // namespace kalvex::relay
