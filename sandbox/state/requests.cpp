// Keeping the request log's entries and totals.
#include "requests.h"

#include <algorithm>

namespace kalvex::sandbox::state {
namespace {

bool Matches(const RequestEntry& entry, const RequestFilter& filter) {
    return (!filter.route || entry.route == *filter.route) &&
           (!filter.outcome || entry.outcome == *filter.outcome) &&
           (!filter.account || entry.account == filter.account);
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
        const bool inCursor = (!filter.since || entry->sequence > *filter.since) &&
                              (!filter.before || entry->sequence < *filter.before);
        if (inCursor && list.requests.size() < filter.limit) {
            list.requests.push_back(*entry);
        }
    }
    return list;
}

void RequestLog::Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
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
