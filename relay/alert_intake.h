// POST /alertmanager/{route}: a notification of Alertmanager's webhook
// (version 4) becomes one message per recipient of the route, its text the
// route's template or the default text. The same notification (the same
// group key, status and alerts) within the route's retry window of the one
// that queued is Alertmanager's retry or a cluster peer's copy: it answers
// as the first and queues nothing; after the window it is a reminder
// (repeat_interval) and is queued. The answer is 200 only after the commit, 503 when it cannot
// commit (Alertmanager then tries again at once), 400 for a body that is no
// notification (a repeat would not mend it).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "alert_template.h"
#include "group_commit.h"
#include "server/exchange.h"

namespace kalvex::relay {

struct AlertRoute {
    std::vector<std::string> recipients;
    std::optional<AlertTemplate> textTemplate;  // nullopt: the default text
    std::size_t maxParts = 1;
    std::string timeZone = "UTC";  // the texts' times
    bool sendResolved = false;
    std::int64_t expiresInMs = 3600 * 1000LL;
    std::string fallback;  // "": none
    std::int64_t fallbackAfterMs = 0;
    // The same notification within this long of the one that queued is a
    // retry (or a cluster peer's copy); after it, a reminder.
    std::int64_t retryWindowMs = 300 * 1000LL;
};

class AlertIntake {
  public:
    // `log` gets one line for each text that had to be cut.
    AlertIntake(GroupCommit& commit, std::map<std::string, AlertRoute> routes,
                std::function<void(const std::string&)> log);

    void Handle(const std::shared_ptr<server::Exchange>& exchange);

    // The routes from now on (a configuration reloaded): a notification
    // takes the routes once, as they are when it comes.
    void Replace(std::map<std::string, AlertRoute> routes);
    // Before the first notification: `counted` hears each notification of
    // a route, "received" once it is read, then "deduplicated" when it is
    // a retry or a copy that queued nothing.
    void Count(std::function<void(const std::string& route, const char* what)> counted) {
        counted_ = std::move(counted);
    }

  private:
    using Routes = std::map<std::string, AlertRoute>;
    std::shared_ptr<const Routes> Current() const;

    GroupCommit& commit_;
    mutable std::mutex mutex_;
    std::shared_ptr<const Routes> routes_;
    std::function<void(const std::string& route, const char* what)> counted_;
    std::function<void(const std::string&)> log_;
};

}  // namespace kalvex::relay
