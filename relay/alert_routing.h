// What an Alertmanager notification queues on a route: its recipients (the
// route's, or those of the alerts' severity), its text, whether it is held
// for the route's quiet hours and until when, and the second try a page
// may have. Pure logic over a time the caller gives.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alert_template.h"
#include "queue/queue.h"
#include "quiet_hours.h"

namespace kalvex::relay {

struct AlertRoute {
    std::vector<std::string> recipients;
    // `recipients.SEVERITY`: who gets the alerts of that severity label (the
    // key in lower case) in place of `recipients`.
    std::map<std::string, std::vector<std::string>> severityRecipients;
    std::optional<AlertTemplate> textTemplate;  // nullopt: the default text
    std::size_t maxParts = 1;
    std::string timeZone = "UTC";  // the texts' times, the quiet hours' clock
    bool sendResolved = false;
    std::int64_t expiresInMs = 3600 * 1000LL;
    std::string fallback;  // "": none
    std::int64_t fallbackAfterMs = 0;
    // The same notification within this long of the one that queued is a
    // retry (or a cluster peer's copy); after it, a reminder.
    std::int64_t retryWindowMs = 300 * 1000LL;
    // What arrives in them is held until they end and goes as one digest.
    std::optional<QuietHours> quiet;
    // A copy with no confirmed delivery goes once more (NewMessage).
    bool resendUnconfirmed = false;
};

// The recipients for `notification`: for each severity its alerts of the
// notification's status have (the common label, else each alert's), the
// route's list for it, else `recipients`; each phone once.
std::vector<std::string> AlertRecipients(const AlertRoute& route, const Notification& notification);

struct RoutedAlert {
    NewMessage message;
    bool cut = false;  // its text was cut to fit max_parts
};

// The message `notification` queues on route `name` at `nowMs`: held until
// the end of the route's quiet hours when `nowMs` falls in them.
RoutedAlert RouteAlert(const std::string& name, const AlertRoute& route,
                       const Notification& notification, std::int64_t nowMs);

// The routes, and the alerts whose firing each held in its current quiet
// period, so that the resolution of one goes into the digest even on a
// route that sends no resolved notifications (remembered by this process:
// after a restart, until the period ends, the digest counts such an alert
// firing). Thread-safe.
class AlertRouter {
  public:
    explicit AlertRouter(std::map<std::string, AlertRoute> routes);

    // The route named `name`, or null.
    const AlertRoute* Find(const std::string& name) const;
    // What `notification` queues on route `name` (one Find() gives) at
    // `nowMs`; nullopt for a resolved notification the route does not send.
    std::optional<RoutedAlert> Route(const std::string& name, const Notification& notification,
                                     std::int64_t nowMs);

  private:
    std::map<std::string, AlertRoute> routes_;
    std::mutex mutex_;
    // Route and alert → the end of the quiet period its firing is held for.
    std::map<std::pair<std::string, std::string>, std::int64_t> heldFirings_;
};

}  // namespace kalvex::relay
