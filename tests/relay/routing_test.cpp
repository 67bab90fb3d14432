// A route's routing as tables: quiet hours on a zone's civil clock (across
// midnight, on the days the clocks change), the recipients the relay takes
// and each phone once, recipients by severity, and the digest of held
// messages.
#include <gtest/gtest.h>

#include <string>

#include "alert_routing.h"
#include "flood.h"
#include "held_digest.h"
#include "quiet_hours.h"
#include "recipients.h"
#include "sent_text.h"
#include "utc_times.h"

namespace kalvex::relay {
namespace {

// A period is kept as two minutes of the day. One across midnight has a start greater than its
// end: 22:00-07:00 is 1320 and 420.
TEST(QuietHoursTest, ParsesTwoClockTimesAndRefusesTheRest) {
    const auto night = ParseQuietHours("22:00-07:00");
    ASSERT_TRUE(night);
    EXPECT_EQ(night->startMinute, 22 * 60);
    EXPECT_EQ(night->endMinute, 7 * 60);
    // Spaces around the times are accepted, and QuietHoursText writes the period back without
    // them.
    EXPECT_EQ(QuietHoursText(*ParseQuietHours(" 08:30 - 17:05 ")), "08:30-17:05");
    // Both times need two-digit hours and minutes within the day, joined by one hyphen. Equal
    // times are refused as well, since 22:00-22:00 could mean no time or a whole day.
    for (const char* bad : {"", "22:00", "22-07", "22:00-07:00-08:00", "24:00-07:00", "22:60-07:00",
                            "7:00-08:00", "22:00-22:00", "22:00 07:00"}) {
        EXPECT_FALSE(ParseQuietHours(bad)) << bad;
    }
}

// QuietEndMs gets an instant and a zone and returns the instant at which the running period ends,
// or nothing outside it. The cases are written in UTC while the periods are on the zone's clock,
// so a change of offset during the night shows in the expected end.
TEST(QuietHoursTest, EndOfThePeriodOnTheZonesCivilClock) {
    const QuietHours night = *ParseQuietHours("22:00-07:00");
    const QuietHours day = *ParseQuietHours("09:00-17:00");
    // Prague is UTC+1 in winter, UTC+2 in summer; the clocks went forward
    // on 2026-03-29 at 02:00 and back on 2026-10-25 at 03:00.
    struct Case {
        const char* what;
        QuietHours quiet;
        std::string zone;
        std::int64_t now;
        std::int64_t end;  // 0: not quiet
    };
    // The start belongs to the period and the end does not: 21:00 UTC is 22:00 in Prague and
    // quiet, 06:00 UTC is 07:00 and no longer so. In spring the night starts at UTC+1 and ends at
    // UTC+2, so 07:00 is 05:00 UTC, eight hours after 21:00. In autumn it runs from 20:00 to 06:00
    // UTC.
    const Case cases[] = {
        {"evening, before midnight", night, "Europe/Prague", Utc(2026, 12, 26, 21, 30),
         Utc(2026, 12, 27, 6, 0)},
        {"the first minute", night, "Europe/Prague", Utc(2026, 12, 26, 21, 0),
         Utc(2026, 12, 27, 6, 0)},
        {"a minute before", night, "Europe/Prague", Utc(2026, 12, 26, 20, 59), 0},
        {"after midnight", night, "Europe/Prague", Utc(2026, 12, 27, 3, 0),
         Utc(2026, 12, 27, 6, 0)},
        {"at its end", night, "Europe/Prague", Utc(2026, 12, 27, 6, 0), 0},
        {"the day", night, "Europe/Prague", Utc(2026, 12, 27, 12, 0), 0},
        {"night into the spring change: 9 hours are 8", night, "Europe/Prague",
         Utc(2026, 3, 28, 21, 0), Utc(2026, 3, 29, 5, 0)},
        {"night into the autumn change: 9 hours are 10", night, "Europe/Prague",
         Utc(2026, 10, 24, 20, 0), Utc(2026, 10, 25, 6, 0)},
        {"in UTC", night, "UTC", Utc(2026, 12, 26, 23, 0), Utc(2026, 12, 27, 7, 0)},
        {"a day period", day, "Europe/Prague", Utc(2026, 7, 1, 10, 0), Utc(2026, 7, 1, 15, 0)},
        {"after a day period", day, "Europe/Prague", Utc(2026, 7, 1, 15, 0), 0},
    };
    for (const Case& c : cases) {
        // No value means not quiet, which the table writes as 0.
        const auto end = QuietEndMs(c.quiet, c.zone, c.now);
        EXPECT_EQ(end.value_or(0), c.end) << c.what;
    }
    // An end in the hour the clocks skip is the moment they jump; one in the
    // hour they repeat is its first occurrence.
    const QuietHours toSkipped = *ParseQuietHours("01:00-02:30");
    EXPECT_EQ(QuietEndMs(toSkipped, "Europe/Prague", Utc(2026, 3, 29, 0, 30)),
              Utc(2026, 3, 29, 1, 0));
    // On that morning 02:30 comes twice, at 00:30 UTC while summer time still runs and at 01:30
    // UTC after it. The first ends the quiet hours.
    const QuietHours toRepeated = *ParseQuietHours("01:00-02:30");
    EXPECT_EQ(QuietEndMs(toRepeated, "Europe/Prague", Utc(2026, 10, 24, 23, 30)),
              Utc(2026, 10, 25, 0, 30));
}

TEST(RecipientsTest, EachPhoneOnceAndWhatTheGatewayWouldRefuseNamed) {
    // Seven entries are three phones. A nine-digit number counts as one with the prefix 420, and a
    // plus sign, 00 or spaces make no difference. The first spelling met is the one kept,
    // unchanged, so "602 345 678" keeps its spaces.
    EXPECT_EQ(UniqueRecipients({"601234567", "+420 601 234 567", "00420601234567", "420601234567",
                                "602 345 678", "+44 20 7946 0958", "442079460958"}),
              (std::vector<std::string>{"601234567", "602 345 678", "+44 20 7946 0958"}));
    // An empty string is the answer for a recipient that is accepted.
    for (const char* taken : {"601234567", "+420 601 234 567", "00420601234567", "+12025550123"}) {
        EXPECT_EQ(RecipientRefusal(taken), "") << taken;
    }
    // Two kinds of refusal are told apart: something like a number that the gateway would not
    // take, and text that is no telephone number. The recipient is quoted without its outer
    // spaces. Spaces between digits are accepted elsewhere in this test, but hyphens are not.
    const struct {
        const char* recipient;
        const char* says;
    } refused[] = {
        {"12345", "recipient '12345' would be refused by the gateway"},
        {" 0601234567 ", "recipient '0601234567' would be refused by the gateway"},
        {"+420 60123456", "recipient '+420 60123456' would be refused by the gateway"},
        {"601-234-567", "recipient '601-234-567' would be refused by the gateway"},
        {"call me", "unusable recipient 'call me': expected a telephone number"},
    };
    for (const auto& c : refused) {
        // rfind with position 0 tests only the beginning of the text, so the rest of the message
        // may change without breaking the test.
        EXPECT_EQ(RecipientRefusal(c.recipient).rfind(c.says, 0), 0u)
            << c.recipient << ": " << RecipientRefusal(c.recipient);
    }
}

// An empty instance or severity leaves the label out altogether instead of setting it to an empty
// value; the "no severity" case needs that difference. Despite the name, the status can also be
// "resolved".
Alert Firing(const std::string& name, const std::string& instance, const std::string& severity = "",
             const std::string& status = "firing") {
    Alert alert;
    alert.status = status;
    alert.labels["alertname"] = name;
    if (!instance.empty()) {
        alert.labels["instance"] = instance;
    }
    if (!severity.empty()) {
        alert.labels["severity"] = severity;
    }
    return alert;
}

// The group is firing as soon as one of its alerts is, and resolved otherwise. The common severity
// is not worked out from the alerts: a caller that wants it must pass it, and the mixed cases
// leave it empty.
Notification Group(std::vector<Alert> alerts, const std::string& commonSeverity = "") {
    Notification notification;
    notification.status = "resolved";
    for (const Alert& alert : alerts) {
        if (alert.status == "firing") {
            notification.status = "firing";
        }
    }
    // Moved only after the loop has read the alerts' statuses.
    notification.alerts = std::move(alerts);
    if (!commonSeverity.empty()) {
        notification.commonLabels["severity"] = commonSeverity;
    }
    return notification;
}

// Each alert that counts brings the list of its severity, or the route's own recipients when that
// severity has none, and a phone already present is not added again. Resolved alerts count only
// when none is firing.
TEST(AlertRoutingTest, RecipientsBySeverityFallBackToTheRoutesAndEachPhoneOnce) {
    AlertRoute route;
    route.recipients = {"601000001", "601000002"};
    // "+420 601 000 001" is the route's 601000001 in another spelling, so the critical list and
    // the route's own share a phone.
    route.severityRecipients = {{"critical", {"602000001", "+420 601 000 001"}},
                                {"warning", {"603000001"}}};
    using List = std::vector<std::string>;
    // The mixed case, alert by alert: warning gives 603000001, critical adds 602000001 and +420
    // 601 000 001, and the alert without severity adds the route's own list, of which 601000001 is
    // already there and only 601000002 is new.
    const struct {
        const char* what;
        Notification notification;
        List recipients;
    } cases[] = {
        {"common critical", Group({Firing("A", "db1", "critical")}, "critical"),
         List{"602000001", "+420 601 000 001"}},
        {"any case", Group({Firing("A", "db1", "Critical")}, "Critical"),
         List{"602000001", "+420 601 000 001"}},
        {"warning", Group({Firing("A", "db1", "warning")}, "warning"), List{"603000001"}},
        {"a severity without its list", Group({Firing("A", "db1", "info")}, "info"),
         List{"601000001", "601000002"}},
        {"no severity", Group({Firing("A", "db1")}), List{"601000001", "601000002"}},
        {"mixed: each severity's, each phone once",
         Group({Firing("A", "db1", "warning"), Firing("A", "db2", "critical"), Firing("A", "db3")}),
         List{"603000001", "602000001", "+420 601 000 001", "601000002"}},
        {"the firing alerts' severity, not the resolved ones'",
         Group({Firing("A", "db1", "warning"), Firing("A", "db2", "critical", "resolved")}),
         List{"603000001"}},
        {"a resolution: its alerts' severity", Group({Firing("A", "db2", "critical", "resolved")}),
         List{"602000001", "+420 601 000 001"}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AlertRecipients(route, c.notification), c.recipients) << c.what;
    }
    AlertRoute plain;
    // Without lists by severity, even a critical alert goes to the route's recipients, and a phone
    // written twice there is still taken once.
    plain.recipients = {"601234567", "+420 601 234 567", "602345678"};
    EXPECT_EQ(AlertRecipients(plain, Group({Firing("A", "db1", "critical")}, "critical")),
              (List{"601234567", "602345678"}));
}

// Held messages of one alert each, for a digest.
std::vector<HeldMessage> HeldAlerts(const std::string& name, const std::string& stem, int first,
                                    int last, int width = 0, const std::string& status = "firing") {
    std::vector<HeldMessage> held;
    // Both ends are included: 6 to 185 gives 180 messages.
    for (int i = first; i <= last; ++i) {
        std::string number = std::to_string(i);
        // Pads with zeros up to the width: 6 with width 3 becomes 006. The size is cast to int so
        // that a number longer than the width gives a negative difference, which max turns into no
        // padding.
        number.insert(0, std::max<int>(0, width - static_cast<int>(number.size())), '0');
        const Notification one = Group({Firing(name, stem + number, "", status)});
        held.push_back(HeldMessage{"[" + status + "] " + name, AlertsSummary(one)});
    }
    return held;
}

std::vector<HeldMessage> Joined(std::vector<std::vector<HeldMessage>> parts) {
    std::vector<HeldMessage> all;
    for (auto& part : parts) {
        all.insert(all.end(), part.begin(), part.end());
    }
    return all;
}

// HeldDigest works from the summaries that AlertsSummary wrote when each message was held, and
// falls back on a message's text if it has no summary. The total in front counts alerts and not
// messages, so repeated and omitted alerts change it.
TEST(HeldDigestTest, EachAlertNameOnceWithItsCountAndInstancesWithinMaxParts) {
    // "Zaplněný disk": Czech letters go as their GSM look-alikes, and so
    // does the text with "x" and "..".
    const std::string czech = "Zapln\xC4\x9Bn\xC3\xBD disk";
    // Three forms side by side: a summary from AlertsSummary, one in plain words, and an empty
    // one, for which the message's text is used. The last two follow the alerts after a semicolon.
    std::vector<HeldMessage> legacy = HeldAlerts("A", "db", 1, 1);
    legacy.push_back(HeldMessage{"[FIRING:1] DiskFull db9", "DiskFull db9"});
    legacy.push_back(HeldMessage{"backup done", ""});
    // One notification of two alerts, then a reminder of one of them.
    const Notification two = Group({Firing("B", "web1"), Firing("B", "web2")});
    // The same alert as in the group before, so the two messages hold two different alerts and not
    // three.
    const Notification reminder = Group({Firing("B", "web1")});
    // One whose receiver left 12 alerts out (max_alerts).
    Notification truncated = Group({Firing("C", "db1")});
    // Added to the total: one listed C, one B and the 12 left out make 14.
    truncated.truncatedAlerts = 12;
    // Instances fold into a range only while their numbers have the same length: api-006..185 is
    // one range because it is padded, but db1 to db15 gives db1..9 and db10..15. An alert that
    // fired and then resolved is listed once, as resolved, so db1 and db2 make two although three
    // messages were held.
    const struct {
        const char* what;
        std::vector<HeldMessage> held;
        std::size_t maxParts;
        std::string text;
    } cases[] = {
        {"many alerts of two names",
         Joined(
             {HeldAlerts("HighLatency", "api-", 6, 185, 3), HeldAlerts("DiskFull", "db", 1, 15)}),
         1, "+195 held: HighLatency x180 (api-006..185), DiskFull x15 (db1..9, db10..15)"},
        {"Czech labels", HeldAlerts(czech, "db", 1, 3), 1, "+3 held: " + czech + " x3 (db1..3)"},
        {"resolved while held: counted resolved",
         Joined({HeldAlerts("A", "db", 1, 2), HeldAlerts("A", "db", 1, 1, 0, "resolved")}), 1,
         "+2 held: A db2; resolved: A db1"},
        {"only resolutions", HeldAlerts("A", "db", 1, 4, 0, "resolved"), 1,
         "+4 held: resolved: A x4 (db1..4)"},
        {"an alert named twice counts once",
         {HeldMessage{"b", AlertsSummary(two)}, HeldMessage{"b", AlertsSummary(reminder)}},
         1,
         "+2 held: B x2 (web1, web2)"},
        {"summaries of another form after the alerts", legacy, 1,
         "+3 held: A db1; DiskFull db9, backup done"},
        {"alerts left out by the receiver counted",
         {HeldMessage{"c", AlertsSummary(truncated)}, HeldMessage{"b", AlertsSummary(reminder)}},
         1,
         "+14 held: C db1, B web1, +12 more"},
    };
    for (const auto& c : cases) {
        const Digest digest = HeldDigest(c.held, c.maxParts);
        EXPECT_EQ(digest.text, c.text) << c.what;
        EXPECT_FALSE(digest.cut) << c.what;
        // The queue's merge gives the same text.
        std::vector<FloodMessage> messages;
        // Merge takes its own message type, so text and summary are copied over. Both paths must
        // keep giving the same digest.
        for (const HeldMessage& m : c.held) {
            messages.push_back(FloodMessage{m.text, m.summary});
        }
        EXPECT_EQ(Merge(messages, c.maxParts).text, c.text) << c.what;
    }
}

// Shortening goes in steps: instances are dropped from the last name backwards while names and
// counts stay, and only if that is not enough is the end of the text cut. Either step sets the cut
// flag.
TEST(HeldDigestTest, TooLongLosesTheLastNamesInstancesFirstThenItsEnd) {
    // Six names of ten scattered hosts each: 1 part holds the names and counts,
    // with the instances of the first name only.
    std::vector<HeldMessage> held;
    for (const char* name : {"NodeDown", "DiskFull", "HighLoad", "SwapFull", "NtpDrift", "Oom"}) {
        // Only odd numbers, so no two hosts are neighbours and none fold into a range.
        for (const char* host : {"web1", "web3", "web5", "web7", "web9", "web11", "web13", "web15",
                                 "web17", "web19"}) {
            held.push_back(HeldMessage{"x", AlertsSummary(Group({Firing(name, host)}))});
        }
    }
    const Digest one = HeldDigest(held, 1);
    // The flag is set although each name and count is still there, because five names lost their
    // instances.
    EXPECT_TRUE(one.cut);
    EXPECT_EQ(SentLength(one.text).parts, 1u) << one.text;
    EXPECT_EQ(one.text,
              "+60 held: NodeDown x10 (web1, web3, web5, web7, web9, web11, web13, web15, web17, "
              "web19), DiskFull x10, HighLoad x10, SwapFull x10, NtpDrift x10, Oom x10");
    // Four parts hold them all.
    const Digest four = HeldDigest(held, 4);
    EXPECT_FALSE(four.cut);
    EXPECT_NE(four.text.find("Oom x10 (web1, "), std::string::npos) << four.text;
    // A group of more alerts than a summary lists: the rest counted.
    std::vector<Alert> many;
    // Two more than the 1000 alerts a summary lists. The digest gets them as a bare number, and
    // with B the total is 1000 + 2 + 1 = 1003.
    for (int i = 1; i <= 1002; ++i) {
        many.push_back(Firing("A", "db" + std::to_string(i)));
    }
    const Notification large = Group(many);
    const Digest counted = HeldDigest({{"a", AlertsSummary(large)}, {"b", "B db1"}}, 1);
    EXPECT_EQ(counted.text,
              "+1003 held: A x1000 (db1..9, db10..99, db100..999, db1000), +2 more; B db1");
    // Names that do not fit even without instances: the end is cut.
    std::vector<HeldMessage> names;
    // Forty different names with one alert each, so there are no counts to print, and leaving out
    // the instances does not save enough.
    for (int i = 0; i < 40; ++i) {
        names.push_back(HeldMessage{
            "x", AlertsSummary(Group({Firing("AlertNumber" + std::to_string(i), "db1")}))});
    }
    const Digest cut = HeldDigest(names, 1);
    EXPECT_TRUE(cut.cut);
    EXPECT_EQ(SentLength(cut.text).parts, 1u);
    // The total stands in front and survives the cut, so the reader still learns that 40 were
    // held. Only the beginning is compared, as the place of the cut depends on the length of a
    // part.
    EXPECT_EQ(cut.text.rfind("+40 held: AlertNumber0, AlertNumber1", 0), 0u) << cut.text;
}

}  // namespace
}  // namespace kalvex::relay
