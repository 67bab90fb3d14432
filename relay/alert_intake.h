// POST /alertmanager/{route}: a notification of Alertmanager's webhook
// (version 4) becomes one message per recipient of the route, its text the
// route's template or the default text. The same notification (the same
// group key, status and alerts) within the route's retry window of the one
// that queued is Alertmanager's retry or a cluster peer's copy: it answers
// as the first and queues nothing; after the window it is a reminder
// (repeat_interval) and is queued. The answer is 200 only after the commit, 503 when it cannot
// commit (Alertmanager then tries again at once), 400 for a body that is no
// notification (a repeat would not mend it). During a route's quiet hours
// the message is queued held until they end ("state": "held"); a resolved
// notification a route does not send is held too when the firing of one
// of its alerts was held by this relay in the same quiet period, so that
// the digest counts it resolved (AlertRouter).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "alert_routing.h"
#include "group_commit.h"
#include "server/exchange.h"

namespace kalvex::relay {

class AlertIntake {
  public:
    using Now = std::function<std::int64_t()>;  // ms since the epoch

    // `log` gets one line for each text that had to be cut; `now` is the
    // relay's clock (the system's when null).
    AlertIntake(GroupCommit& commit, std::map<std::string, AlertRoute> routes,
                std::function<void(const std::string&)> log, Now now = nullptr);

    void Handle(const std::shared_ptr<server::Exchange>& exchange);

  private:
    GroupCommit& commit_;
    AlertRouter router_;
    std::function<void(const std::string&)> log_;
    Now now_;
};

}  // namespace kalvex::relay
