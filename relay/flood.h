// Flood control as pure logic over times the caller gives (milliseconds of
// the queue's clock, so that a test drives it): a token bucket per route and
// recipient, the daily cap over all routes, the messages that waited for
// them merged into a single text when the limit allows the next, and the
// part limit of one message. It keeps nothing: the queue keeps the buckets
// and the sends counted under the cap, and decides inside its claim.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kalvex::relay {

// At most `count` messages per `per` to one recipient of one route; a
// bucket starts full and gains one message every per / count.
struct Rate {
    std::size_t count = 0;
    std::chrono::seconds per{0};
};

// "90s", "10m", "2h", "1d" (a whole number and its unit); nullopt for
// anything else, zero, or more than 366 days.
std::optional<std::chrono::seconds> ParseDuration(const std::string& text);
// "5 per 10m" (blanks around "per"; the count 1 to 100000); nullopt otherwise.
std::optional<Rate> ParseRate(const std::string& text);
// "rate 5 per 10m".
std::string RateText(const Rate& rate);

// The window of the daily cap.
constexpr std::int64_t kCapWindowMs = 24 * 3600 * 1000LL;

struct FloodLimits {
    std::size_t dailyCap = 0;  // messages in any 24 hours, all recipients; 0 = no cap
    std::size_t maxParts = 0;  // GSM 03.38 parts a message may take as sent; 0 = no limit

    // Whether a text of that many parts is allowed.
    bool PartsAllowed(std::size_t parts) const { return maxParts == 0 || parts <= maxParts; }
};

// A route and recipient's bucket as the queue keeps it.
struct Bucket {
    double tokens = 0;
    std::int64_t updatedMs = 0;
};

// What flood control says about the next send for one route and recipient.
struct FloodVerdict {
    bool send = false;
    // With send: the bucket after the send took its token (to be kept).
    Bucket bucket;
    // Without send: when the next send may go, and why not now ("rate 5
    // per 10m", "daily cap 100").
    std::int64_t notBeforeMs = 0;
    std::string why;
};

// The verdict at `nowMs` for a route with `rate` (nullopt: no bucket) whose
// bucket is `stored` (nullopt: none yet, it starts full), under the daily
// cap `dailyCap` (0: none) that frees a place at `capFreeMs` (nullopt: a
// place is free now). Whichever limit frees later holds.
FloodVerdict Admit(const std::optional<Rate>& rate, const std::optional<Bucket>& stored,
                   std::size_t dailyCap, std::optional<std::int64_t> capFreeMs, std::int64_t nowMs);

// `stored` refilled up to `nowMs` (at most full); a new bucket starts full.
Bucket Refilled(const std::optional<Bucket>& stored, const Rate& rate, std::int64_t nowMs);

// `bucket` with the token of a send that did not go out given back (at
// most full).
Bucket GiveBack(const Bucket& bucket, const Rate& rate);

// When the cap frees its next place: `sentMs` are the times counted under
// it within the window before `nowMs`, ascending; nullopt when fewer than
// `dailyCap` (or no cap).
std::optional<std::int64_t> CapFreeMs(const std::vector<std::int64_t>& sentMs,
                                      std::size_t dailyCap);

// One message that waited, for a merged text.
struct FloodMessage {
    std::string text;     // UTF-8, as it would be sent alone
    std::string summary;  // its short form in a merged message ("DiskFull db1"); "" = the text
};

struct MergedText {
    std::string text;
    bool cut = false;  // cut to the part limit; worth a log line
};

// The one text for `messages` (at least one): a single one's text as it
// was; the digest of alerts (HeldDigest) when any of them has an alerts'
// summary; else "+N: summary, summary, …" for N of them; cut to `maxParts`
// parts (one part when 0).
MergedText Merge(const std::vector<FloodMessage>& messages, std::size_t maxParts);

}  // namespace kalvex::relay
