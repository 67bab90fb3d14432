// The fault rule: how the gateway misbehaves on purpose, switched at run
// time through the inbox's API. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "change_feed.h"

namespace kalvex::sandbox::state {

enum class FaultKind {
    Http500,  // status 500
    Refuse,   // a refusal with the gateway's texts
    Drop,     // read the request, close without an answer
    Reset,    // TCP reset after the request
    Stall,    // the answer's head, then silence
    Garbage,  // status 200 with a body that is not XML
    Slow,     // the real answer, after the delay
};

// "http_500", "refuse", "drop", "reset", "stall", "garbage", "slow".
const char* FaultKindName(FaultKind kind);
std::optional<FaultKind> ParseFaultKind(std::string_view name);

struct FaultRule {
    FaultKind kind = FaultKind::Http500;
    std::optional<long long> count;      // requests still to fault; nullopt: until cleared
    int probability = 100;               // percent of matching requests that are faulted
    std::optional<std::string> account;  // only requests with this login; nullopt: all
    std::chrono::milliseconds delay{0};  // before the fault acts
};

class FaultSwitch {
  public:
    // Changes go to `feed` (one of the switch's own when null).
    explicit FaultSwitch(std::shared_ptr<ChangeFeed> feed = nullptr);

    // The rule now (nullopt: none) and the change's sequence number.
    using Listener = std::function<void(const std::optional<FaultRule>&, std::uint64_t)>;
    // Who hears of each change of the rule (also a count going down), in
    // commit order through the feed; set before the switch is shared.
    void SetListener(Listener listener) { listener_ = std::move(listener); }

    std::optional<FaultRule> Get() const;
    void Set(FaultRule rule);
    void Clear();

    // The fault for one gateway request made with `login` ("" when it has
    // none), or nullopt. A fault taken counts against the rule's count; the
    // rule clears itself when the count reaches 0.
    std::optional<FaultRule> Take(std::string_view login);

  private:
    // Queues the rule now on the feed; call with mutex_ held.
    void QueueLocked() const;

    const std::shared_ptr<ChangeFeed> feed_;
    Listener listener_;
    mutable std::mutex mutex_;
    std::optional<FaultRule> rule_;
    std::mt19937 random_{std::random_device{}()};
};

}  // namespace kalvex::sandbox::state
