// Debian's Prometheus Alertmanager, started on loopback with a webhook
// receiver that points at kalvex-smsd, which sends through the sandbox:
// alerts posted to Alertmanager's API reach the sandbox's inbox as one SMS
// per group; a relay that is down while Alertmanager notifies gets the
// notification on Alertmanager's retry and sends it once; a resolved
// notification is sent when the route asks for it; two Alertmanagers
// notifying the same alert give one SMS; a still-firing alert's reminder
// (repeat_interval) is sent once the route's retry window is past.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <optional>
#include <thread>

#include "relay_harness.h"
#include "scratch_directory.h"
#include "tls_peer.h"

namespace kalvex::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string Rfc3339(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

// An Alertmanager process whose one receiver posts to `webhook`, grouping
// by alert name with short waits, reminding after `repeatInterval`.
class Alertmanager {
  public:
    explicit Alertmanager(const std::string& webhook, const std::string& repeatInterval = "1h")
        : port_(UnusedPort()) {
        const std::string config = scratch_.Path() + "/alertmanager.yml";
        std::ofstream(config) << "route:\n"
                                 "  receiver: sms\n"
                                 "  group_by: ['alertname']\n"
                                 "  group_wait: 300ms\n"
                                 "  group_interval: 1s\n"
                                 "  repeat_interval: "
                              << repeatInterval
                              << "\n"
                                 "receivers:\n"
                                 "- name: sms\n"
                                 "  webhook_configs:\n"
                                 "  - url: "
                              << webhook << "\n    send_resolved: true\n";
        program_ = std::make_unique<RunningProgram>(
            std::vector<std::string>{KALVEX_ALERTMANAGER_PATH, "--config.file=" + config,
                                     "--storage.path=" + scratch_.Path() + "/data",
                                     "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                     "--cluster.listen-address=", "--log.level=warn"});
        ready_ = WaitFor([&] { return Http("GET", Url("/-/ready")).status == 200; });
    }
    bool Ready() const { return ready_; }
    std::string Url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    // Posts alerts named `name` for these instances, ending at `endsAt`
    // (a time in the past resolves them), starting at `startsAt` (default:
    // a minute before this Alertmanager started).
    long Post(const std::string& name, const std::vector<std::string>& instances,
              std::chrono::system_clock::time_point endsAt,
              std::optional<std::chrono::system_clock::time_point> startsAt = std::nullopt) {
        json alerts = json::array();
        for (const std::string& instance : instances) {
            alerts.push_back(
                {{"labels",
                  {{"alertname", name}, {"instance", instance}, {"severity", "critical"}}},
                 {"annotations", {{"summary", "Disk almost full"}}},
                 {"startsAt", Rfc3339(startsAt.value_or(start_))},
                 {"endsAt", Rfc3339(endsAt)}});
        }
        return Http("POST", Url("/api/v2/alerts"), alerts.dump()).status;
    }
    std::chrono::system_clock::time_point Start() const { return start_; }

  private:
    ScratchDirectory scratch_;
    std::uint16_t port_;
    std::unique_ptr<RunningProgram> program_;
    bool ready_ = false;
    std::chrono::system_clock::time_point start_ =
        std::chrono::system_clock::now() - std::chrono::minutes(1);
};

class AlertmanagerTest : public ::testing::Test {
  protected:
    AlertmanagerTest()
        : sandbox_(0, {"--delivery-delay-ms", "300", "--quiet"}),
          relayPort_(UnusedPort()),
          relay_(RelaySetup{scratch_.Path(),
                            sandbox_.Port(),
                            sandbox_.CaFile(),
                            "port = " + std::to_string(relayPort_) +
                                "\n[route ops]\nrecipients = 601234567\nsend_resolved = yes\n"
                                "[route reminded]\nrecipients = 601234568\nretry_window = 1s\n",
                            {}}) {}

    std::string Webhook(const std::string& route = "ops") const {
        return "http://127.0.0.1:" + std::to_string(relayPort_) + "/alertmanager/" + route;
    }
    json Inbox() const { return InboxMessages(sandbox_, "601234567"); }
    // Waits until the inbox holds `count` messages, then as long again as
    // Alertmanager's group interval, to see that no further one comes.
    json InboxSettledAt(std::size_t count) const {
        WaitFor([&] { return Inbox().size() >= count; });
        std::this_thread::sleep_for(milliseconds(1500));
        return Inbox();
    }

    ScratchDirectory scratch_;
    Sandbox sandbox_;
    std::uint16_t relayPort_;
    Relay relay_;
};

TEST_F(AlertmanagerTest, GroupOfAlertsIsOneSmsAndItsResolutionAnother) {
    ASSERT_TRUE(relay_.Start()) << relay_.Errors();
    Alertmanager alertmanager(Webhook());
    ASSERT_TRUE(alertmanager.Ready());
    const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
    ASSERT_EQ(alertmanager.Post("DiskFull", {"db1", "db2", "db3"}, later), 200);

    json inbox = InboxSettledAt(1);
    ASSERT_EQ(inbox.size(), 1u) << inbox.dump();
    const std::string firing = inbox[0]["text"];
    EXPECT_EQ(firing.rfind("[FIRING:3] DiskFull", 0), 0u) << firing;
    EXPECT_NE(firing.find("db1"), std::string::npos) << firing;

    ASSERT_EQ(alertmanager.Post("DiskFull", {"db1", "db2", "db3"},
                                std::chrono::system_clock::now() - seconds(1)),
              200);
    inbox = InboxSettledAt(2);
    ASSERT_EQ(inbox.size(), 2u) << inbox.dump();
    const std::string resolved = inbox[0]["text"];  // newest first
    EXPECT_EQ(resolved.rfind("[RESOLVED", 0), 0u) << resolved;
}

TEST_F(AlertmanagerTest, RelayDownWhileAlertmanagerNotifiesSendsOnceWhenBack) {
    Alertmanager alertmanager(Webhook());
    ASSERT_TRUE(alertmanager.Ready());
    ASSERT_EQ(alertmanager.Post("NodeDown", {"web1"},
                                std::chrono::system_clock::now() + std::chrono::hours(1)),
              200);
    // Alertmanager's first notification finds nothing listening.
    std::this_thread::sleep_for(milliseconds(1000));
    ASSERT_TRUE(relay_.Start()) << relay_.Errors();
    const json inbox = InboxSettledAt(1);
    ASSERT_EQ(inbox.size(), 1u) << inbox.dump();
    EXPECT_EQ(inbox[0]["text"].get<std::string>().rfind("[FIRING:1] NodeDown", 0), 0u);
}

// Two Alertmanagers of a pair whose gossip does not reach (both notify, as
// peers of a cluster do when it is split): the same notification twice
// within the route's retry window is one SMS.
TEST_F(AlertmanagerTest, SameNotificationFromTwoAlertmanagersIsOneSms) {
    ASSERT_TRUE(relay_.Start()) << relay_.Errors();
    Alertmanager first(Webhook());
    Alertmanager second(Webhook());
    ASSERT_TRUE(first.Ready() && second.Ready());
    const auto later = std::chrono::system_clock::now() + std::chrono::hours(1);
    ASSERT_EQ(first.Post("NodeDown", {"web1"}, later, second.Start()), 200);
    ASSERT_EQ(second.Post("NodeDown", {"web1"}, later), 200);
    const json inbox = InboxSettledAt(1);
    ASSERT_EQ(inbox.size(), 1u) << inbox.dump();
}

// Alertmanager reminds of a still-firing alert every repeat_interval with
// the same notification: past the route's retry window, each is sent.
TEST_F(AlertmanagerTest, ReminderOfAStillFiringAlertIsSentPastTheRetryWindow) {
    ASSERT_TRUE(relay_.Start()) << relay_.Errors();
    Alertmanager alertmanager(Webhook("reminded"), "2s");
    ASSERT_TRUE(alertmanager.Ready());
    ASSERT_EQ(alertmanager.Post("NodeDown", {"web1"},
                                std::chrono::system_clock::now() + std::chrono::hours(1)),
              200);
    ASSERT_TRUE(WaitFor([&] { return InboxMessages(sandbox_, "601234568").size() >= 2; }))
        << InboxMessages(sandbox_, "601234568").dump() << relay_.Errors();
    const json inbox = InboxMessages(sandbox_, "601234568");
    EXPECT_EQ(inbox[0]["text"], inbox[1]["text"]);
}

}  // namespace
}  // namespace kalvex::test
