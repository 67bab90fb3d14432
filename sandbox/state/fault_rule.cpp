// The fault rule: its settings, its counting and the choice it makes for a request.
#include "fault_rule.h"

#include <utility>

namespace kalvex::sandbox::state {
namespace {

constexpr std::pair<FaultKind, const char*> kKindNames[] = {
    {FaultKind::Http500, "http_500"}, {FaultKind::Refuse, "refuse"},
    {FaultKind::Drop, "drop"},        {FaultKind::Reset, "reset"},
    {FaultKind::Stall, "stall"},      {FaultKind::Garbage, "garbage"},
    {FaultKind::Slow, "slow"},
};

}  // namespace

const char* FaultKindName(FaultKind kind) {
    for (const auto& [known, name] : kKindNames) {
        if (known == kind) {
            return name;
        }
    }
    return "?";
}

std::optional<FaultKind> ParseFaultKind(std::string_view name) {
    for (const auto& [kind, known] : kKindNames) {
        if (name == known) {
            return kind;
        }
    }
    return std::nullopt;
}

std::optional<FaultRule> FaultSwitch::Get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return rule_;
}

FaultSwitch::FaultSwitch(std::shared_ptr<ChangeFeed> feed)
    : feed_(feed ? std::move(feed) : std::make_shared<ChangeFeed>()) {}

void FaultSwitch::QueueLocked() const {
    // The rule is copied now, so the listener hears the state of this commit even if another
    // change follows before delivery. The entry also holds `this`, so the switch must outlive its
    // queued deliveries.
    feed_->Queue([this, rule = rule_](std::uint64_t sequence) {
        if (listener_) {
            listener_(rule, sequence);
        }
    });
}

void FaultSwitch::Set(FaultRule rule) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rule_ = std::move(rule);
        // A count of 0 or less leaves no rule at all, so a stored count is at least 1 and Take can
        // decrement it without a check.
        if (rule_->count && *rule_->count <= 0) {
            rule_.reset();
        }
        QueueLocked();
    }
    // Runs after mutex_ is released, because a listener calling Get() would otherwise lock it a
    // second time on the same thread.
    feed_->Deliver();
}

void FaultSwitch::Clear() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        rule_.reset();
        QueueLocked();
    }
    feed_->Deliver();
}

std::optional<FaultRule> FaultSwitch::Take(std::string_view login) {
    std::optional<FaultRule> taken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!rule_ || (rule_->account && *rule_->account != login)) {
            return std::nullopt;
        }
        // The draw is 0 to 99, so a probability of 30 faults on 0 to 29, and 0 never faults. A
        // request passed over here leaves the count as it was.
        if (rule_->probability < 100 &&
            std::uniform_int_distribution<int>(0, 99)(random_) >= rule_->probability) {
            return std::nullopt;
        }
        // Copied before the count goes down: with a count of 1 the caller gets a rule still
        // showing 1, while the switch is left with none.
        taken = *rule_;
        if (!rule_->count) {
            return taken;  // unchanged
        }
        if (--*rule_->count <= 0) {
            rule_.reset();
        }
        QueueLocked();
    }
    feed_->Deliver();
    return taken;
}

}  // namespace kalvex::sandbox::state
