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
#include <optional>
#include <thread>

#include "alertmanager_process.h"
#include "relay_harness.h"
#include "scratch_directory.h"
#include "tls_peer.h"

namespace kalvex::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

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
