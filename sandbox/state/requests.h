// The log of the gateway's requests, accepted or not, as the inbox shows
// it: time, route, account (a login only when it names an account of the
// sandbox), recipient, outcome, result and duration, and of the newest
// thousand the raw exchange with the password masked; never a password. The
// newest `keep` are held in memory; every entry also counts towards the
// totals by route and outcome, which outlive the entries. Each new entry
// goes to the change feed. Thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "change_feed.h"
#include "clock.h"

namespace kalvex::sandbox::state {

// A request as it came and the answer that left, the password masked in
// each, each body cut after kMaxRawBodyBytes.
struct RawExchange {
    std::string target;  // the path and the query
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // UTF-8
    bool bodyCut = false;
    // "reply", "closed" (no answer), "reset" or "stalled" (the head only).
    std::string answerForm = "reply";
    std::string answerContentType;
    std::string answerBody;  // UTF-8
    bool answerBodyCut = false;
};
constexpr std::size_t kMaxRawBodyBytes = 16 * 1024;
// Entries that keep their raw exchange: the newest ones.
constexpr std::size_t kRawExchangesKept = 1000;

struct RequestEntry {
    std::uint64_t sequence = 0;  // log order: increasing, never reused
    TimePoint time;              // when the request came
    std::string method;
    std::string route;                   // the route's name, or "-"
    std::optional<std::string> account;  // a login of the sandbox's accounts
    std::optional<std::string> recipient;
    // "accepted", "refused", "fault", "http_error" or "malformed".
    std::string outcome;
    std::string result;  // the message id, the refusal text (UTF-8), the fault kind, ...
    std::optional<std::string> fault;  // the fault rule's kind that acted
    std::optional<int> httpStatus;     // nullopt: closed without an answer
    double durationMs = 0;
    // The message it is about: the id an accepted send got, or the one a
    // delivery report asked for.
    std::optional<std::string> messageId;
    std::shared_ptr<const RawExchange> raw;  // null: not kept
};

struct RequestFilter {
    std::optional<std::string> route;
    std::optional<std::string> outcome;
    std::optional<std::string> account;
    std::optional<std::string> messageId;
    std::optional<std::uint64_t> since;   // only sequence > since
    std::optional<std::uint64_t> before;  // only sequence < before
    std::size_t limit = 50;
};

struct RequestList {
    std::size_t total = 0;  // all that match the filters, whatever the cursors and limit
    std::size_t newer = 0;  // of those, the ones at or after `before` (0 without it)
    std::vector<RequestEntry> requests;  // newest first
};

class RequestLog {
  public:
    // Keeps the newest `keep` entries; changes go to `feed` (one of the
    // log's own when null).
    explicit RequestLog(std::size_t keep, std::shared_ptr<ChangeFeed> feed = nullptr);

    // Who hears of each new entry, with the feed's sequence number; set
    // before the log is shared.
    using Listener = std::function<void(const RequestEntry&, std::uint64_t)>;
    void SetListener(Listener listener) { listener_ = std::move(listener); }

    // Adds `entry` under the next sequence number; returns it as stored.
    RequestEntry Add(RequestEntry entry);
    RequestList List(const RequestFilter& filter) const;
    std::optional<RequestEntry> Find(std::uint64_t sequence) const;
    void Clear();

    // Requests by (route, outcome) since the start, cleared entries too.
    std::map<std::pair<std::string, std::string>, std::uint64_t> Totals() const;
    // Requests that a fault rule acted on, by fault kind, since the start.
    std::map<std::string, std::uint64_t> FaultTotals() const;

  private:
    const std::size_t keep_;
    const std::shared_ptr<ChangeFeed> feed_;
    Listener listener_;

    mutable std::mutex mutex_;          // guards everything below
    std::deque<RequestEntry> entries_;  // oldest first
    std::uint64_t last_ = 0;
    std::map<std::pair<std::string, std::string>, std::uint64_t> totals_;
    std::map<std::string, std::uint64_t> faultTotals_;
};

}  // namespace kalvex::sandbox::state
