// Quiet hours end to end on a real SQLite queue with a clock the test
// drives: notifications routed at night are held and go as one digest per
// recipient when the night ends, the resolution of one held alert folded
// in; a route without quiet hours sends at once; a notification after the
// night goes at once.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "alert_routing.h"
#include "queue/sqlite_queue.h"
#include "scratch_directory.h"
#include "utc_times.h"

namespace kalvex::relay {
namespace {

Notification Notify(const std::string& status, const std::string& name,
                    const std::vector<std::string>& instances) {
    Notification notification;
    notification.status = status;
    notification.groupKey = "{}:{alertname=\"" + name + "\"}";
    notification.commonLabels["alertname"] = name;
    for (const std::string& instance : instances) {
        Alert alert;
        alert.status = status;
        alert.labels = {{"alertname", name}, {"instance", instance}};
        alert.fingerprint = name + instance;
        alert.startsAt = "2026-12-26T21:00:00Z";
        notification.alerts.push_back(alert);
    }
    return notification;
}

class QuietHoursFlowTest : public ::testing::Test {
  protected:
    QuietHoursFlowTest() {
        AlertRoute night;
        night.recipients = {"601234567"};
        night.quiet = ParseQuietHours("22:00-07:00");
        night.timeZone = "Europe/Prague";
        night.expiresInMs = 3600 * 1000LL;
        AlertRoute pager;
        pager.recipients = {"601234567"};
        router_ = std::make_unique<AlertRouter>(
            std::map<std::string, AlertRoute>{{"night", night}, {"pager", pager}});
        queue_ = std::make_unique<SqliteQueue>(scratch_.Path() + "/queue.db");
    }

    // What the intake queues for `notification` on `route` at `nowMs`; its
    // ids, none when the route does not send it.
    std::vector<std::int64_t> Notified(const std::string& route, const Notification& notification,
                                       std::int64_t nowMs) {
        std::optional<RoutedAlert> routed =
            router_->Route(route, *router_->Find(route), notification, nowMs);
        if (!routed) {
            return {};
        }
        return queue_->Add({routed->message}, nowMs).at(0).ids;
    }
    Claim Take(std::int64_t nowMs) { return queue_->ClaimSend(ClaimRequest{nowMs, "s/0", 60'000}); }

    test::ScratchDirectory scratch_;
    std::unique_ptr<AlertRouter> router_;
    std::unique_ptr<SqliteQueue> queue_;
};

TEST_F(QuietHoursFlowTest, NightIsHeldAndGoesAsOneDigestWhenItEnds) {
    // 23:00 in Prague; the night ends at 07:00 there, 06:00 UTC.
    const std::int64_t night = Utc(2026, 12, 26, 22, 0);
    const std::int64_t morning = Utc(2026, 12, 27, 6, 0);
    const std::int64_t first =
        Notified("night", Notify("firing", "DiskFull", {"db1"}), night).at(0);
    Notified("night", Notify("firing", "HighLatency", {"api-1", "api-2", "api-3"}), night + 60'000);
    const Delivery held = *queue_->Find(first);
    EXPECT_EQ(held.state, State::kHeld);
    EXPECT_EQ(held.dueMs, morning);
    EXPECT_EQ(held.attempts.at(0).error, "quiet 22:00-07:00 Europe/Prague");
    // A route without quiet hours sends at once, at night too.
    Notified("pager", Notify("firing", "NodeDown", {"web1"}), night);
    const Claim page = Take(night + 120'000);
    ASSERT_EQ(page.rows.size(), 1u);
    EXPECT_EQ(page.rows[0].route, "pager") << page.text;
    // The resolution of a held alert is folded in, though the route sends
    // none; one whose firing was not held is not sent.
    EXPECT_EQ(Notified("night", Notify("resolved", "DiskFull", {"db1"}), night + 3'600'000).size(),
              1u);
    EXPECT_TRUE(
        Notified("night", Notify("resolved", "NodeDown", {"web1"}), night + 3'600'000).empty());
    // A reload looks again at what flood control holds, never at the night's.
    EXPECT_EQ(queue_->LookAgainAtHeld(night + 3'600'000), 0u);
    EXPECT_TRUE(Take(morning - 1).Empty());
    const Claim digest = Take(morning);
    ASSERT_EQ(digest.rows.size(), 3u);
    EXPECT_EQ(digest.text, "+4 held: HighLatency x3 (api-1..3); resolved: DiskFull db1");
    EXPECT_TRUE(Take(morning + 60'000).Empty());
    // After the night: at once, and its resolution is not sent.
    ASSERT_EQ(Notified("night", Notify("firing", "DiskFull", {"db2"}), morning).size(), 1u);
    EXPECT_EQ(Take(morning).rows.size(), 1u);
    EXPECT_TRUE(Notified("night", Notify("resolved", "DiskFull", {"db2"}), morning + 1).empty());
}

TEST_F(QuietHoursFlowTest, AlertsThatFireAndResolveInTheNightAreCountedResolved) {
    const std::int64_t night = Utc(2026, 7, 1, 20, 30);  // 22:30 in Prague (summer)
    const std::int64_t morning = Utc(2026, 7, 2, 5, 0);
    Notified("night", Notify("firing", "DiskFull", {"db1", "db2"}), night);
    Notified("night", Notify("resolved", "DiskFull", {"db1", "db2"}), night + 600'000);
    EXPECT_TRUE(Take(morning - 1).Empty());
    const Claim digest = Take(morning);
    ASSERT_EQ(digest.rows.size(), 2u);
    EXPECT_EQ(digest.text, "+2 held: resolved: DiskFull x2 (db1, db2)");
}

}  // namespace
}  // namespace kalvex::relay
