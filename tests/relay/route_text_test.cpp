// The texts of Alertmanager notifications as the gateway gets them from the
// running relay: a route's template with its time zone, and the default
// text of a group of many alerts, each within the configuration's max_parts.
#include <gtest/gtest.h>

#include "relay_harness.h"
#include "scratch_directory.h"

namespace kalvex::test {
namespace {

using nlohmann::json;

// 30 alerts of one group: server-01..06, db1 and 23 caches of example.com.
json ThirtyAlerts() {
    // Both expected texts name the instances in the order they are pushed here: servers first,
    // then db1, then the caches.
    std::vector<std::string> names;
    for (int i = 1; i <= 6; ++i) {
        names.push_back("server-0" + std::to_string(i));
    }
    names.push_back("db1");
    // The letters run from 'a' to 'w'. With the six servers and db1 that makes 30, the total from
    // which both expected texts count what they leave out.
    for (int i = 0; i < 23; ++i) {
        names.push_back(std::string("cache-") + static_cast<char>('a' + i));
    }
    const json common = {{"alertname", "ManyAlerts"}, {"severity", "warning"}};
    json alerts = json::array();
    for (const std::string& name : names) {
        json labels = common;
        labels["instance"] = name + ".example.com";
        alerts.push_back({{"status", "firing"},
                          {"labels", labels},
                          {"annotations", {{"summary", "disk nearly full"}}},
                          {"startsAt", "2026-12-25T10:00:00Z"},
                          {"endsAt", "0001-01-01T00:00:00Z"},
                          {"fingerprint", name}});
    }
    return {{"version", "4"},
            {"status", "firing"},
            {"receiver", "sms"},
            {"groupKey", "{}:{alertname=\"ManyAlerts\"}"},
            {"groupLabels", {{"alertname", "ManyAlerts"}}},
            {"commonLabels", common},
            {"commonAnnotations", {{"summary", "disk nearly full"}}},
            {"alerts", alerts}};
}

// Both routes get the same notification under the same limit of one part, so their texts differ
// only through the template and time zone of one and the default wording of the other. Each route
// has a recipient of its own, by which the inbox is told apart.
TEST(RouteTextProcessTest, TemplateAndDefaultTextReachTheGatewayWithinMaxParts) {
    ScratchDirectory scratch;
    Sandbox sandbox(0, {"--quiet"});
    Relay relay(RelaySetup{scratch.Path(), sandbox.Port(), sandbox.CaFile(),
                           "max_parts = 1\n"
                           "[route pager]\n"
                           "recipients = 601234561\n"
                           "time_zone = Europe/Prague\n"
                           "template = \"{label:severity|upper} {alertname} since {startsAt|time}: "
                           "{#alerts}{label:instance|cut:9} {/alerts}{count_more}\"\n"
                           "[route plain]\n"
                           "recipients = 601234562\n"});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    for (const char* route : {"pager", "plain"}) {
        const HttpAnswer answer =
            Http("POST", relay.Url(std::string("/alertmanager/") + route), ThirtyAlerts().dump());
        ASSERT_EQ(answer.status, 200) << answer.body;
    }
    // One SMS per route. In the template's text, cut:9 keeps nine characters and dots follow:
    // db1.example.com becomes db1.examp... Nine instances are listed, which leaves 30 - 9 = 21 for
    // count_more.
    ASSERT_TRUE(WaitFor([&] { return InboxMessages(sandbox).size() == 2; }));
    // Since 11:00 in Prague (10:00 UTC); the alerts that did not fit counted.
    EXPECT_EQ(InboxMessages(sandbox, "601234561")[0]["text"],
              "WARNING ManyAlerts since 11:00: server-01... server-02... server-03... "
              "server-04... server-05... server-06... db1.examp... cache-a.e... cache-b.e... +21 "
              "more");
    // The default text drops the domain and folds the six servers into one range. Six servers, db1
    // and eight caches are 15 alerts, so the other 15 are counted at the end.
    EXPECT_EQ(InboxMessages(sandbox, "601234562")[0]["text"],
              "[FIRING:30] ManyAlerts (warning): disk nearly full - server-01..06, db1, cache-a, "
              "cache-b, cache-c, cache-d, cache-e, cache-f, cache-g, cache-h, +15 more");
    EXPECT_EQ(relay.Stop(), 0);
    // Shortening the default text is also reported in the relay's error output, under the route's
    // name.
    EXPECT_NE(relay.Errors().find("route plain: the text of group"), std::string::npos);
}

}  // namespace
}  // namespace kalvex::test
