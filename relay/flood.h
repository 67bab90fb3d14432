// Flood control, as pure logic over times the caller gives (so a test or the
// queue's clock drives it): a token bucket per recipient, the messages that
// waited for one merged into a single message when it allows the next, a
// daily cap over all routes, and the part limit of one message. It keeps no
// message: the caller's queue keeps those, durably, and asks again when told
// to. After a start, tell it what went out in the last 24 hours.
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

// One message waiting for a recipient.
struct FloodMessage {
    std::int64_t id = 0;  // the caller's
    std::string text;     // UTF-8, as it would be sent alone
    std::string summary;  // its short form in a merged message ("DiskFull db1"); "" = the text
};

struct FloodVerdict {
    bool send = false;
    // With send: the one text for all the messages offered: the text of a
    // single one as it was, or "+N: summary, summary, …" for N of them, cut
    // to the part limit (one part when there is none).
    std::string text;
    bool cut = false;     // the merged text was cut; worth a log line
    FloodTime notBefore;  // without send: when to offer them again
    std::string why;      // without send: "rate 5 per 10m" or "daily cap 100"
};

class FloodControl {
  public:
    explicit FloodControl(FloodLimits limits) : limits_(limits) {}

    // Whether a text of that many parts is allowed.
    bool PartsAllowed(std::size_t parts) const {
        return limits_.maxParts == 0 || parts <= limits_.maxParts;
    }

    // The messages waiting for `recipient` (oldest first, at least one)
    // under `rate` (nullopt: no bucket): sent now as one, taking a token and
    // a place under the daily cap, or all held until `notBefore`.
    FloodVerdict Admit(const std::string& recipient, const std::optional<Rate>& rate,
                       const std::vector<FloodMessage>& messages, FloodTime now);

    // A message sent at `when` (before this object existed) counted under
    // the daily cap.
    void CountSent(FloodTime when);

  private:
    struct Bucket {
        double tokens = 0;
        FloodTime updated;
    };

    bool UnderCap(FloodTime now);
    std::string Text(const std::vector<FloodMessage>& messages, bool& cut) const;

    FloodLimits limits_;
    std::map<std::string, Bucket> buckets_;  // recipients with a rate
    std::deque<FloodTime> sent_;             // send times of the last 24 hours, for the cap
};

}  // namespace kalvex::relay
