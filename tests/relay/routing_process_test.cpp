// Routing as the gateway sees it from the running relay: each phone once
// however it is written, a number the gateway would refuse answered 400,
// recipients by severity, a route's quiet hours holding what arrives, and
// the opt-in second try of a page whose delivery is never confirmed.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "relay_harness.h"
#include "scratch_directory.h"

namespace kalvex::test {
namespace {

using nlohmann::json;

// The notification is taken by value, so the caller's stays as it was. The severity goes both into
// the common labels and into the first alert's own, so the two agree; further alerts would keep
// theirs.
json WithSeverity(json notification, const std::string& severity) {
    notification["commonLabels"]["severity"] = severity;
    notification["alerts"][0]["labels"]["severity"] = severity;
    return notification;
}

// The texts the sandbox stored for `recipient` that hold `part`.
std::vector<std::string> TextsWith(const Sandbox& sandbox, const std::string& recipient,
                                   const std::string& part) {
    // The texts keep the order in which InboxMessages lists them, and the test of the second try
    // relies on that when it reads element 0.
    std::vector<std::string> texts;
    for (const json& message : InboxMessages(sandbox, recipient)) {
        const std::string text = message["text"];
        if (text.find(part) != std::string::npos) {
            texts.push_back(text);
        }
    }
    return texts;
}

// Phones are compared by number and not by spelling, in the message API as in a route's lists. The
// inbox is read only after both notifications were posted, so the counts at the end cover all
// requests of the test.
TEST(RoutingProcessTest, EachPhoneOnceRefusedNumbersAnswered400AndRecipientsBySeverity) {
    ScratchDirectory scratch;
    Sandbox sandbox(0, kSandboxArgs);
    // Each list holds one phone in two spellings: 601234571 with and without its prefix, 601234573
    // with 00420. The route therefore has two phones, and its critical list one.
    Relay relay(RelaySetup{scratch.Path(), sandbox.Port(), sandbox.CaFile(),
                           "[route ops]\n"
                           "recipients = 601234571, +420 601 234 571, 601234572\n"
                           "recipients.critical = 601234573, 00420 601 234 573\n"});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    // The message API: two forms of one phone are one SMS.
    const HttpAnswer once =
        relay.Post({{"to", {"601234567", "+420 601 234 567"}}, {"text", "once"}});
    ASSERT_EQ(once.status, 202) << once.body;
    EXPECT_EQ(once.Json()["ids"].size(), 1u) << once.body;
    // One bad recipient refuses the whole request: 601234567 is valid here, yet must get no
    // "never" either, which the last check of the test confirms.
    const HttpAnswer refused = relay.Post({{"to", {"601234567", "12345"}}, {"text", "never"}});
    EXPECT_EQ(refused.status, 400);
    EXPECT_NE(refused.Json()["fields"]["to"].get<std::string>().find(
                  "recipient '12345' would be refused by the gateway"),
              std::string::npos)
        << refused.body;
    // A route: its recipients, or its severity's, each phone once.
    for (const json& notification : {FiringNotification("DiskFull"),
                                     WithSeverity(FiringNotification("NodeDown"), "critical")}) {
        const HttpAnswer answer = Http("POST", relay.Url("/alertmanager/ops"), notification.dump());
        ASSERT_EQ(answer.status, 200) << answer.body;
    }
    // Four SMS in all: one "once", DiskFull to the route's two phones, NodeDown to the one
    // critical phone. The refused request adds none.
    ASSERT_TRUE(WaitFor([&] { return InboxMessages(sandbox).size() == 4; }))
        << InboxMessages(sandbox).dump();
    EXPECT_EQ(TextsWith(sandbox, "601234567", "once").size(), 1u);
    EXPECT_EQ(TextsWith(sandbox, "601234571", "DiskFull").size(), 1u);
    EXPECT_EQ(TextsWith(sandbox, "601234572", "DiskFull").size(), 1u);
    EXPECT_EQ(TextsWith(sandbox, "601234573", "NodeDown").size(), 1u);
    // A severity's list replaces the route's own recipients and does not add to them.
    EXPECT_EQ(TextsWith(sandbox, "601234571", "NodeDown").size(), 0u);
    EXPECT_EQ(TextsWith(sandbox, "601234567", "never").size(), 0u);
}

// "HH:MM" of the UTC time `offsetMinutes` from now.
std::string ClockIn(int offsetMinutes) {
    // The offset is added before the time is split into fields, so the clock wraps at midnight by
    // itself: at 00:20, an offset of -60 gives 23:20. The date is dropped.
    const std::time_t at = std::time(nullptr) + offsetMinutes * 60;
    struct tm parts = {};
    gmtime_r(&at, &parts);
    char text[16];
    std::snprintf(text, sizeof text, "%02d:%02d", parts.tm_hour, parts.tm_min);
    return text;
}

// The period is built around the present moment, so the test holds at any time of day. At 23:30
// UTC it reads 22:30-01:30, a period across midnight. The night route sets no time_zone, and its
// hours are given as UTC.
TEST(RoutingProcessTest, QuietHoursHoldWhatArrivesAndARouteWithoutThemSends) {
    ScratchDirectory scratch;
    Sandbox sandbox(0, kSandboxArgs);
    // Quiet from an hour ago to two hours from now.
    Relay relay(RelaySetup{scratch.Path(), sandbox.Port(), sandbox.CaFile(),
                           "[route night]\n"
                           "recipients = 601234581\n"
                           "quiet = " +
                               ClockIn(-60) + "-" + ClockIn(120) + "\n" +
                               "[route pager]\n"
                               "recipients = 601234582\n"});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    const HttpAnswer held =
        Http("POST", relay.Url("/alertmanager/night"), FiringNotification("DiskFull").dump());
    // A held notification is still a success for its sender: status 200, with the state and the
    // end of the hold in the answer.
    ASSERT_EQ(held.status, 200) << held.body;
    EXPECT_EQ(held.Json()["state"], "held") << held.body;
    EXPECT_TRUE(held.Json()["held_until"].is_string()) << held.body;
    const HttpAnswer sent =
        Http("POST", relay.Url("/alertmanager/pager"), FiringNotification("NodeDown").dump());
    ASSERT_EQ(sent.status, 200) << sent.body;
    EXPECT_EQ(sent.Json()["state"], "queued") << sent.body;
    // Waiting until the later message is delivered shows that the relay was sending meanwhile;
    // without it, the empty inbox checked below would prove little.
    EXPECT_TRUE(relay.WaitForState(FirstId(sent), {"delivered"})["state"].is_string());
    const json row = relay.Message(FirstId(held));
    EXPECT_EQ(row["state"], "held") << row.dump();
    // The time told to the sender is the very one the queue stored for the next try.
    EXPECT_EQ(row["next_try_at"], held.Json()["held_until"]) << row.dump();
    EXPECT_TRUE(InboxMessages(sandbox, "601234581").empty());
}

// 600000001 is a number the sandbox accepts and never delivers to.
TEST(RoutingProcessTest, SecondTryOfAnUnconfirmedPageOnlyWhereARouteAsksForIt) {
    ScratchDirectory scratch;
    Sandbox sandbox(0, kSandboxArgs);
    // The three routes differ in where a second try may go: "again" has no fallback and resends to
    // the same phone, "deputy" names another phone, and "once" has the delay but does not set
    // resend_unconfirmed.
    Relay relay(RelaySetup{scratch.Path(), sandbox.Port(), sandbox.CaFile(),
                           "[route again]\n"
                           "recipients = 600000001\n"
                           "fallback_after = 2s\n"
                           "resend_unconfirmed = true\n"
                           "[route deputy]\n"
                           "recipients = 600000001\n"
                           "fallback = 601234599\n"
                           "fallback_after = 2s\n"
                           "resend_unconfirmed = true\n"
                           "[route once]\n"
                           "recipients = 600000001\n"
                           "fallback_after = 2s\n"});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    std::int64_t onceId = 0;
    // The first element spells out the pair type, and the braces after it are converted to it.
    // "once" is posted first, so it has had the longest time for an unwanted second try when the
    // wait below ends.
    for (const auto& [route, name] : {std::pair<const char*, const char*>{"once", "PageOnce"},
                                      {"again", "PageAgain"},
                                      {"deputy", "PageDeputy"}}) {
        const HttpAnswer answer = Http("POST", relay.Url(std::string("/alertmanager/") + route),
                                       FiringNotification(name).dump());
        ASSERT_EQ(answer.status, 200) << answer.body;
        if (std::string(route) == "once") {
            onceId = FirstId(answer);
        }
    }
    // Waits for the second tries themselves: a second text at the same phone for "again", a first
    // one at the deputy's.
    ASSERT_TRUE(WaitFor([&] {
        return TextsWith(sandbox, "600000001", "PageAgain").size() == 2 &&
               !TextsWith(sandbox, "601234599", "PageDeputy").empty();
    })) << InboxMessages(sandbox).dump();
    EXPECT_EQ(TextsWith(sandbox, "600000001", "PageAgain")[0],  // newest first
              "2nd try: [FIRING:1] PageAgain - db1");
    // Comparing the whole list checks the text and also that the deputy got nothing else, such as
    // the first page.
    EXPECT_EQ(TextsWith(sandbox, "601234599", "PageDeputy"),
              std::vector<std::string>{"2nd try: [FIRING:1] PageDeputy - db1"});
    EXPECT_EQ(TextsWith(sandbox, "600000001", "PageDeputy").size(), 1u);
    // The route that does not ask sent its page once, and queued nothing after.
    EXPECT_EQ(TextsWith(sandbox, "600000001", "PageOnce").size(), 1u);
    // The stored row is checked besides the inbox, since a second try that was queued but not yet
    // sent would not show there.
    EXPECT_TRUE(relay.Message(onceId)["fallback_id"].is_null());
}

}  // namespace
}  // namespace kalvex::test
