// A configuration read again while the relay runs (SIGHUP): which of its
// settings take effect at once (the routes with their recipients, texts,
// rates and fallbacks, the daily cap, the part limit) and which need a
// restart (the listen address, the queue, the senders, the account, the
// gateway, the token...), kept as they run with a line that says so. The
// settings in use are an immutable snapshot that each request and claim
// takes once: a reload swaps the snapshot, never changes one in use.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay_config.h"

namespace kalvex::relay {

struct ReloadPlan {
    // `next` with every setting that needs a restart as it runs.
    std::shared_ptr<const RelayConfig> config;
    // One line per setting changed in the file but kept: "listen: needs a
    // restart; kept 127.0.0.1" (a secret's value is never shown).
    std::vector<std::string> kept;
};

ReloadPlan PlanReload(const RelayConfig& running, RelayConfig next);

// The configuration in use, swapped whole.
class LiveConfig {
  public:
    explicit LiveConfig(std::shared_ptr<const RelayConfig> config) : config_(std::move(config)) {}

    std::shared_ptr<const RelayConfig> Get() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return config_;
    }
    void Set(std::shared_ptr<const RelayConfig> config) {
        std::lock_guard<std::mutex> lock(mutex_);
        config_.swap(config);
    }

  private:
    mutable std::mutex mutex_;
    std::shared_ptr<const RelayConfig> config_;
};

}  // namespace kalvex::relay
