// Keeping the request log's entries and totals.
#include "requests.h"

#include <algorithm>

namespace kalvex::sandbox::state {
namespace {

// Keeps each request in a bounded deque in memory and counts it in totals that neither eviction
// nor Clear() lowers. Add() makes its changes and queues the entry on the feed within one hold of
// the mutex, then delivers after letting go, so the feed sees entries in sequence order. List()
// and Find() hand out copies, and both rely on the deque running from the lowest sequence to the
// highest.
bool Matches(const RequestEntry& entry, const RequestFilter& filter) {
    return (!filter.route || entry.route == *filter.route) &&
           (!filter.outcome || entry.outcome == *filter.outcome) &&
           (!filter.account || entry.account == filter.account) &&
           (!filter.messageId || entry.messageId == filter.messageId);
}

}  // namespace

RequestLog::RequestLog(std::size_t keep, std::shared_ptr<ChangeFeed> feed)
    : keep_(std::max<std::size_t>(keep, 1)),
      feed_(feed ? std::move(feed) : std::make_shared<ChangeFeed>()) {}

RequestEntry RequestLog::Add(RequestEntry entry) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        entry.sequence = ++last_;
        ++totals_[{entry.route, entry.outcome}];
        if (entry.fault) {
            ++faultTotals_[*entry.fault];
        }
        entries_.push_back(entry);
        if (entries_.size() > keep_) {
            entries_.pop_front();
        }
        // With 1001 entries the index is 0, the one that has just left the newest 1000. One reset
        // per call is enough, since each call adds one entry. Copies handed out earlier still hold
        // the exchange through their shared pointer.
        if (entries_.size() > kRawExchangesKept) {
            entries_[entries_.size() - kRawExchangesKept - 1].raw.reset();
        }
        feed_->Queue([this, entry](std::uint64_t sequence) {
            if (listener_) {
                listener_(entry, sequence);
            }
        });
    }
    feed_->Deliver();
    return entry;
}

RequestList RequestLog::List(const RequestFilter& filter) const {
    RequestList list;
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
        if (!Matches(*entry, filter)) {
            continue;
        }
        ++list.total;
        if (filter.before && entry->sequence >= *filter.before) {
            ++list.newer;
        }
        const bool inCursor = (!filter.since || entry->sequence > *filter.since) &&
                              (!filter.before || entry->sequence < *filter.before);
        // A full page does not end the loop, because total and newer count over the whole log.
        if (inCursor && list.requests.size() < filter.limit) {
            list.requests.push_back(*entry);
        }
    }
    return list;
}

std::optional<RequestEntry> RequestLog::Find(std::uint64_t sequence) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = std::lower_bound(
        entries_.begin(), entries_.end(), sequence,
        [](const RequestEntry& entry, std::uint64_t s) { return entry.sequence < s; });
    // lower_bound gives the first entry not below the number: with 5 to 9 held, 3 lands on 5, so
    // the equality check is what reports a dropped entry as absent.
    if (found == entries_.end() || found->sequence != sequence) {
        return std::nullopt;
    }
    return *found;
}

void RequestLog::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    // last_ stays as it is, so numbers go on rising after a clear.
    entries_.clear();
}

std::map<std::pair<std::string, std::string>, std::uint64_t> RequestLog::Totals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return totals_;
}

std::map<std::string, std::uint64_t> RequestLog::FaultTotals() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return faultTotals_;
}

}  // namespace kalvex::sandbox::state
