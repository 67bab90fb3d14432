// Alertmanager's notifications read, known again when repeated, and turned
// into texts that fit their parts as the gateway counts them.
#include <gtest/gtest.h>

#include <string>

#include "alert_payload.h"
#include "alert_template.h"
#include "sent_text.h"
#include "sms_length.h"

namespace kalvex::relay {
namespace {

// A notification as Alertmanager 0.25 posts it, with two alerts of a group.
const char* const kTwoAlerts = R"({
  "receiver": "sms", "status": "firing", "version": "4",
  "groupKey": "{}:{alertname=\"DiskFull\"}", "truncatedAlerts": 0,
  "externalURL": "http://am:9093",
  "groupLabels": {"alertname": "DiskFull"},
  "commonLabels": {"alertname": "DiskFull", "job": "node", "severity": "critical"},
  "commonAnnotations": {},
  "alerts": [
    {"status": "firing", "fingerprint": "aa01", "generatorURL": "http://p/graph",
     "startsAt": "2026-12-25T10:00:00Z", "endsAt": "0001-01-01T00:00:00Z",
     "labels": {"alertname": "DiskFull", "instance": "db1", "job": "node", "severity": "critical"},
     "annotations": {"summary": "Disk /var almost full on db1"}},
    {"status": "firing", "fingerprint": "aa02",
     "startsAt": "2026-12-25T10:01:00Z", "endsAt": "0001-01-01T00:00:00Z",
     "labels": {"alertname": "DiskFull", "instance": "db2", "job": "node", "severity": "critical"},
     "annotations": {"summary": "Disk /var almost full on db2"}}
  ]})";

// Checks the way from Alertmanager's JSON to the text of a message. Bodies go through
// ParseNotification, either into a Notification or into an error naming the field;
// NotificationIdentity must then tell a repeat from news, and DefaultAlertText or a parsed
// AlertTemplate must give text within a number of parts. Lengths are measured with SentLength,
// which counts the characters as the gateway will read them. The tests share no mutable state:
// Parsed, OneAlert and Group build a fresh Notification on each call, which a test then changes to
// suit its case.
Notification Parsed(const std::string& body) {
    const ParsedNotification parsed = ParseNotification(body);
    EXPECT_TRUE(parsed.notification) << parsed.error;
    return parsed.notification.value_or(Notification{});
}

// The alert's labels and annotations are copied into the common ones, as they would be for a group
// of one. There is no severity, so the default text has no parentheses, and the receiver and times
// stay empty.
Notification OneAlert(const std::string& summary, const std::string& status = "firing") {
    Notification notification;
    notification.status = status;
    notification.groupKey = "g";
    Alert alert;
    alert.status = status;
    alert.labels = {{"alertname", "HighLoad"}, {"instance", "web1"}};
    alert.annotations = {{"summary", summary}};
    notification.alerts.push_back(alert);
    notification.commonLabels = alert.labels;
    notification.commonAnnotations = alert.annotations;
    return notification;
}

// ---- the payload -----------------------------------------------------------

TEST(AlertPayload, ReadsEveryFieldOfAlertmanagersBody) {
    const Notification n = Parsed(kTwoAlerts);
    EXPECT_EQ(n.receiver, "sms");
    EXPECT_EQ(n.status, "firing");
    // The backslashes of the JSON string are gone: the key is compared as decoded.
    EXPECT_EQ(n.groupKey, "{}:{alertname=\"DiskFull\"}");
    EXPECT_EQ(n.groupLabels.at("alertname"), "DiskFull");
    EXPECT_EQ(n.commonLabels.at("severity"), "critical");
    ASSERT_EQ(n.alerts.size(), 2u);
    EXPECT_EQ(n.alerts[1].labels.at("instance"), "db2");
    EXPECT_EQ(n.alerts[0].annotations.at("summary"), "Disk /var almost full on db1");
    EXPECT_EQ(n.alerts[0].startsAt, "2026-12-25T10:00:00Z");
    EXPECT_EQ(n.alerts[0].fingerprint, "aa01");
    EXPECT_EQ(n.alerts[0].generatorURL, "http://p/graph");
    EXPECT_EQ(n.Firing(), 2u);
    EXPECT_EQ(n.Resolved(), 0u);
}

TEST(AlertPayload, RefusesABodyThatIsNoNotificationNamingTheField) {
    // A valid alert with just the fields the parser insists on, so that the cases below can break
    // one thing at a time around it.
    const std::string alert =
        R"({"status":"firing","labels":{"alertname":"A"},"startsAt":"2026-12-25T10:00:00Z"})";
    // The head ends in a comma, so `fields` must hold at least one member for the result to be
    // JSON.
    auto body = [](const std::string& fields) {
        return R"({"version":"4","status":"firing","groupKey":"g",)" + fields + "}";
    };
    // Errors name the path to the field with indexes from zero: a valid alert followed by 7 is
    // refused at alerts[1]. The body without a version also has an empty alerts array, and
    // expecting "version: missing" there fixes which of the two is reported.
    const struct {
        std::string body;
        std::string error;
    } cases[] = {
        {"not json", "the body is not a JSON object"},
        {"[1]", "the body is not a JSON object"},
        {R"({"version":"3","status":"firing","groupKey":"g","alerts":[)" + alert + "]}",
         "version: expected \"4\""},
        {R"({"status":"firing","groupKey":"g","alerts":[]})", "version: missing"},
        {R"({"version":"4","status":"firing","alerts":[)" + alert + "]}", "groupKey: missing"},
        {R"({"version":"4","status":"burning","groupKey":"g","alerts":[)" + alert + "]}",
         "status: expected \"firing\" or \"resolved\""},
        {body(R"("alerts":{})"), "alerts: expected an array"},
        {body(R"("alerts":[])"), "alerts: no alerts"},
        {body(R"("alerts":[)" + alert + ",7]"), "alerts[1]: expected an object"},
        {body(R"("alerts":[{"status":"firing","labels":{}}])"), "alerts[0].labels: no labels"},
        {body(R"("alerts":[{"status":"firing","labels":{"job":5}}])"),
         "alerts[0].labels.job: expected a string"},
        {body(R"("alerts":[{"status":"gone","labels":{"a":"b"}}])"),
         "alerts[0].status: expected \"firing\" or \"resolved\""},
        {body(R"("alerts":[)" + alert + R"(],"truncatedAlerts":-1)"),
         "truncatedAlerts: expected a count"},
        {body(R"("alerts":[)" + alert + R"(],"commonLabels":[])"),
         "commonLabels: expected an object of strings"},
    };
    for (const auto& c : cases) {
        const ParsedNotification parsed = ParseNotification(c.body);
        EXPECT_FALSE(parsed.notification) << c.body;
        // The whole message is compared, so rewording an error in the parser means changing this
        // table too.
        EXPECT_EQ(parsed.error, c.error) << c.body;
    }
}

// A repeat must give the same identity although details in it have moved, while a change in what
// is being reported must give another. Each copy below differs from `first` in one respect, apart
// from `refreshed`, which changes two fields that are both expected not to count.
TEST(AlertPayload, IdentityIsKeptByARepeatAndChangedByAnyOtherNotification) {
    const Notification first = Parsed(kTwoAlerts);
    const std::string identity = NotificationIdentity(first);
    EXPECT_EQ(identity.size(), 64u);

    Notification reordered = first;
    std::swap(reordered.alerts[0], reordered.alerts[1]);
    Notification refreshed = first;  // Prometheus moved a firing alert's end on
    refreshed.alerts[0].endsAt = "2026-12-25T10:09:00Z";
    refreshed.externalURL = "http://other:9093";
    for (const Notification& same : {reordered, refreshed}) {
        EXPECT_EQ(NotificationIdentity(same), identity);
    }

    // The status of the whole changes here and both alerts keep theirs; `oneResolved` does the
    // reverse. Both levels therefore have to enter the identity.
    Notification resolved = first;
    resolved.status = "resolved";
    Notification oneResolved = first;
    oneResolved.alerts[1].status = "resolved";
    Notification otherGroup = first;
    otherGroup.groupKey += "x";
    Notification fewer = first;
    fewer.alerts.pop_back();
    Notification restarted = first;  // the same alert firing again later
    restarted.alerts[0].startsAt = "2026-12-25T11:00:00Z";
    // The alerts listed are the same, but three more were left out, and that counts as another
    // notification.
    Notification truncated = first;
    truncated.truncatedAlerts = 3;
    // Dropping a fingerprint changes the identity even though the labels are the same. The last
    // check then compares two alerts without fingerprints that differ in their instance alone,
    // which shows that the labels take the fingerprint's place.
    Notification unprinted = first;  // no fingerprints: known by the labels
    unprinted.alerts[0].fingerprint.clear();
    Notification unprintedOther = unprinted;
    unprintedOther.alerts[0].labels["instance"] = "db9";
    for (const Notification& other :
         {resolved, oneResolved, otherGroup, fewer, restarted, truncated, unprinted}) {
        EXPECT_NE(NotificationIdentity(other), identity);
    }
    EXPECT_NE(NotificationIdentity(unprinted), NotificationIdentity(unprintedOther));
}

// ---- the text as sent ------------------------------------------------------

TEST(SentText, CountsWhatTheGatewayReadsAfterTheLibrary) {
    const std::string c = "\xC4\x8D";             // č: reduced to "c" by the library
    const std::string ellipsis = "\xE2\x80\xA6";  // …: reaches the gateway as itself
    const std::string lslash = "\xC5\x82";        // ł: in Windows-1250, not in GSM 03.38
    const std::string arrow = "\xE2\x86\x92";     // →: not in Windows-1250
    std::string czech;
    for (int i = 0; i < 160; ++i) {
        czech += c;
    }
    // The text is 160 characters but 320 bytes of UTF-8. Reduced to plain "c" it just fills one
    // 7-bit part of 160; counted as UCS-2, with 67 characters to a joined part, it would need
    // three.
    EXPECT_EQ(SentLength(czech).parts, 1u);
    EXPECT_TRUE(SentLength(czech).sevenBit);
    EXPECT_EQ(GatewayReading("P\xC5\x99\xC3\xADli\xC5\xA1 \xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD"),
              "Prilis zlutoucky");
    // A single character outside the 7-bit alphabet switches the whole text to UCS-2.
    EXPECT_FALSE(SentLength("disk full" + ellipsis).sevenBit);
    EXPECT_EQ(GatewayReading("a" + ellipsis + lslash), "a" + ellipsis + lslash);
    // The arrow's three bytes form one character and become one question mark; the stray byte FF,
    // which is not valid UTF-8, becomes one of its own.
    EXPECT_EQ(SendableText("a" + arrow + "b\xFF"), "a?b?");
    EXPECT_EQ(GatewayReading("a" + arrow), "a?");
}

TEST(SentText, CutFitsThePartsWithTheMarkerThatCostsLeast) {
    const std::string c = "\xC4\x8D";
    const std::string lslash = "\xC5\x82";
    const std::string ellipsis = "\xE2\x80\xA6";
    // `seven` ends up with 300 characters that reduce to 7-bit, and `ucs2` with 301, where the
    // leading ł alone forces UCS-2. Both are too long for the parts allowed below.
    std::string seven;
    std::string ucs2 = lslash;
    for (int i = 0; i < 300; ++i) {
        seven += i % 2 == 0 ? c : "x";
        ucs2 += "y";
    }
    const CutText sevenCut = CutToParts(seven, 1);
    EXPECT_TRUE(sevenCut.cut);
    // In 7-bit text the marker is three dots: they cost three units, whereas a real ellipsis would
    // force UCS-2 and leave 70 characters for the part. The 160 units are thus 157 of text and 3
    // of marker.
    EXPECT_EQ(sevenCut.text.substr(sevenCut.text.size() - 3), "...");
    EXPECT_EQ(SentLength(sevenCut.text).parts, 1u);
    EXPECT_EQ(SentLength(sevenCut.text).units, 160u);

    const CutText ucs2Cut = CutToParts(ucs2, 2);
    EXPECT_TRUE(ucs2Cut.cut);
    // The last three bytes are again compared, but here they are one ellipsis of one unit. Two
    // joined UCS-2 parts hold 2 x 67 = 134 units, so 133 are left for the text.
    EXPECT_EQ(ucs2Cut.text.substr(ucs2Cut.text.size() - 3), ellipsis);
    EXPECT_EQ(SentLength(ucs2Cut.text).parts, 2u);
    EXPECT_EQ(SentLength(ucs2Cut.text).units, 134u);

    const CutText fits = CutToParts("short " + c, 1);
    EXPECT_FALSE(fits.cut);
    // A text that fits comes back as it was given, with its č not yet reduced.
    EXPECT_EQ(fits.text, "short " + c);
}

// ---- the texts -------------------------------------------------------------

TEST(AlertText, DefaultShowsStatusCountNameSeveritySummaryAndInstances) {
    // The two alerts have different summaries and the common annotations are empty, so the summary
    // shown is that of the first alert, while the instances of both are listed.
    EXPECT_EQ(DefaultAlertText(Parsed(kTwoAlerts)).text,
              "[FIRING:2] DiskFull (critical): Disk /var almost full on db1 - db1, db2");
    EXPECT_EQ(DefaultAlertText(OneAlert("Load 12 on web1", "resolved")).text,
              "[RESOLVED:1] HighLoad: Load 12 on web1 - web1");
    Notification truncated = Parsed(kTwoAlerts);
    // Left-out alerts are added to the count, 2 + 10 = 12, and reappear as "+10 more" because
    // their instances are not known.
    truncated.truncatedAlerts = 10;  // the receiver's max_alerts left ten out
    EXPECT_EQ(DefaultAlertText(truncated).text,
              "[FIRING:12] DiskFull (critical): Disk /var almost full on db1 - db1, db2, +10 more");
    // The summary and the instance are removed from the alert and from the common fields alike, so
    // that neither can supply them. The text must then end after the name, without a dangling
    // colon or dash.
    Notification bare = OneAlert("");
    bare.alerts[0].annotations.clear();
    bare.commonAnnotations.clear();
    bare.alerts[0].labels.erase("instance");
    bare.commonLabels.erase("instance");
    EXPECT_EQ(DefaultAlertText(bare).text, "[FIRING:1] HighLoad");
}

TEST(AlertText, DefaultWhoseSummaryAloneIsTooLongIsCutAtItsEnd) {
    std::string summary;
    for (int i = 0; i < 40; ++i) {
        // Each word with its space takes 7 units once reduced, so 40 of them make 280, well over
        // the 160 of one part.
        summary += "\xC5\xA1pi\xC4\x8Dka ";  // špička: 7-bit once the library is done
    }
    const AlertText text = DefaultAlertText(OneAlert(summary));
    EXPECT_TRUE(text.cut);
    // rfind with position 0 can match at the start alone, so this is a test for a prefix. The
    // accents are still there: the cut text is not reduced itself, just measured as if it were.
    EXPECT_EQ(text.text.rfind("[FIRING:1] HighLoad: \xC5\xA1pi\xC4\x8Dka", 0), 0u);
    EXPECT_EQ(SentLength(text.text).parts, 1u);
    EXPECT_GE(SentLength(text.text).units, 155u);  // the cut is at the end, not early
    EXPECT_FALSE(DefaultAlertText(OneAlert("short")).cut);
}

TEST(AlertText, RouteTemplateFillsItsPlaceholders) {
    std::string error;
    // The three opening braces read as an escaped brace followed by {status}, and the closing ones
    // as the end of the placeholder and an escaped brace, which gives "{FIRING}".
    const auto parsed = AlertTemplate::Parse(
        "{{{status}}} {count}/{firing}/{resolved} {alertname} on {label:instance} "
        "({labels}) {annotation:summary}|{summary}|{label:missing}| via {receiver}",
        error);
    ASSERT_TRUE(parsed) << error;
    Notification n = Parsed(kTwoAlerts);
    // With one alert of each status the notification as a whole still says firing, and {count}
    // gives 1: it counts the alerts that share the notification's status, not both. Label values
    // are joined over the alerts as "db1,db2", while the summary is that of the first alert and a
    // missing label leaves nothing.
    n.alerts[1].status = "resolved";
    EXPECT_EQ(parsed->Render(n, 3).text,
              "{FIRING} 1/1/1 DiskFull on db1,db2 (critical db1,db2 node) "
              "Disk /var almost full on db1|Disk /var almost full on db1|| via sms");

    const auto plain = AlertTemplate::Parse("plain text, no placeholder", error);
    ASSERT_TRUE(plain) << error;
    EXPECT_EQ(plain->Render(n, 1).text, "plain text, no placeholder");

    // The summary has 28 characters, so eight of them with seven spaces make 231 units: too many
    // for one part of 160, but within the 306 of two joined parts.
    const auto longOne = AlertTemplate::Parse(
        "{summary} {summary} {summary} {summary} {summary} "
        "{summary} {summary} {summary}",
        error);
    ASSERT_TRUE(longOne) << error;
    const AlertText cut = longOne->Render(n, 1);
    EXPECT_TRUE(cut.cut);
    EXPECT_EQ(SentLength(cut.text).parts, 1u);
    EXPECT_EQ(SentLength(longOne->Render(n, 2).text).parts, 2u);
}

// A group of `instances.size()` alerts of one name, severity and summary.
Notification Group(const std::vector<std::string>& instances, const std::string& summary,
                   const LabelSet& more = {}) {
    // `more` is merged into the common labels before the alerts copy them, so an entry there can
    // replace the default name or severity in every alert. The groupKey does not follow such a
    // change.
    Notification notification;
    notification.status = "firing";
    notification.receiver = "sms";
    notification.groupKey = "{}:{alertname=\"ManyAlerts\"}";
    notification.commonLabels = {{"alertname", "ManyAlerts"}, {"severity", "warning"}};
    for (const auto& [name, value] : more) {
        notification.commonLabels[name] = value;
    }
    notification.commonAnnotations = {{"summary", summary}};
    for (std::size_t i = 0; i < instances.size(); ++i) {
        Alert alert;
        alert.status = "firing";
        alert.labels = notification.commonLabels;
        alert.labels["instance"] = instances[i];
        // The summary is the same for the whole group; `detail` differs with the instance, so a
        // loop in a template can show which alert it is rendering.
        alert.annotations = {{"summary", summary}, {"detail", "at " + instances[i]}};
        // The remainder keeps the minute to one digit after the fixed zero: alert 12 starts at
        // 10:02. Start times therefore repeat in groups of more than ten.
        alert.startsAt = "2026-12-25T10:0" + std::to_string(i % 10) + ":00Z";
        alert.endsAt = "0001-01-01T00:00:00Z";
        notification.alerts.push_back(alert);
    }
    return notification;
}

// server-01..06, db1 and 23 caches, each in the domain example.com.
std::vector<std::string> ThirtyInstances() {
    std::vector<std::string> names;
    for (int i = 1; i <= 6; ++i) {
        names.push_back("server-0" + std::to_string(i) + ".example.com");
    }
    names.push_back("db1.example.com");
    for (int i = 0; i < 23; ++i) {
        // The letters run from a to w. Without numbers at their ends these names cannot be joined
        // into a range, so each takes room of its own in the list.
        names.push_back(std::string("cache-") + static_cast<char>('a' + i) + ".example.com");
    }
    return names;
}

TEST(AlertText, DefaultForManyAlertsKeepsTheSummaryAndListsInstancesCompactly) {
    const Notification many = Group(ThirtyInstances(), "disk nearly full");
    const AlertText one = DefaultAlertText(many, 1);
    // The items shown stand for 6 + 1 + 8 = 15 alerts, hence "+15 more" of 30. The text has 153
    // characters, and another ", cache-i" would add nine and pass the 160 of one part.
    EXPECT_EQ(one.text,
              "[FIRING:30] ManyAlerts (warning): disk nearly full - server-01..06, db1, cache-a, "
              "cache-b, cache-c, cache-d, cache-e, cache-f, cache-g, cache-h, +15 more");
    EXPECT_TRUE(one.cut);
    EXPECT_EQ(SentLength(one.text).parts, 1u);
    // With room for all of them, none is left out.
    const AlertText three = DefaultAlertText(many, 3);
    // `cut` also reports instances left out of the list, so false here means that all thirty are
    // named.
    EXPECT_FALSE(three.cut);
    EXPECT_NE(three.text.find("cache-v, cache-w"), std::string::npos) << three.text;
    EXPECT_EQ(three.text.find("more"), std::string::npos) << three.text;
    // A summary outside the GSM alphabet makes the text UCS-2 anyway: then
    // the dash and the range mark are the typographic ones.
    const AlertText ucs2 = DefaultAlertText(Group(ThirtyInstances(), "disk pe\xC5\x82ny"), 3);
    // The literal is split after the ellipsis because a hex escape takes in every hex digit that
    // follows, and the "06" would become part of it. The start alone is compared, since in UCS-2
    // three parts hold 201 characters and the full list does not fit.
    EXPECT_EQ(ucs2.text.rfind("[FIRING:30] ManyAlerts (warning): disk pe\xC5\x82ny \xE2\x80\x94 "
                              "server-01\xE2\x80\xA6"
                              "06, db1, cache-a",
                              0),
              0u)
        << ucs2.text;
    EXPECT_LE(SentLength(ucs2.text).parts, 3u);
}

TEST(AlertText, InstancesAreListedWithoutTheirSharedDomainAndNumbersAsRanges) {
    auto list = [](const std::vector<std::string>& names) {
        std::string text;
        // The vector gets its full size first, so the pointers taken to its elements in the loop
        // stay valid.
        std::vector<Alert> alerts(names.size());
        std::vector<const Alert*> pointers;
        for (std::size_t i = 0; i < names.size(); ++i) {
            alerts[i].labels = {{"instance", names[i]}};
            pointers.push_back(&alerts[i]);
        }
        for (const InstanceItem& item : InstanceList(pointers)) {
            // Items are written as text(alerts), so the cases below check both the wording and how
            // many alerts an item stands for.
            text += (text.empty() ? "" : " ") + item.text + "(" + std::to_string(item.alerts) + ")";
        }
        return text;
    };
    // Order and repeats in the input do not matter to a range: web1, web2 twice and web3 give
    // web1..3 with four alerts. web5 stands apart because web4 is missing.
    EXPECT_EQ(list({"web3", "web1", "web2", "web2", "db1", "web5"}),
              "web1..3(4) web5(1) db1(1)");  // web2 fired twice
    // The port shared by all the names is dropped like a shared domain, and the leading zeros are
    // kept on both ends of the range.
    EXPECT_EQ(list({"a-01:9100", "a-02:9100", "a-03:9100", "a-10:9100"}), "a-01..03(3) a-10(1)");
    EXPECT_EQ(list({"db1.example.com"}), "db1.example.com(1)");  // nothing shared with another
    // web9 is followed by web10 but has fewer digits, so it stays outside the range.
    EXPECT_EQ(list({"web9", "web10", "web11", "web12"}), "web9(1) web10..12(3)");
    // Two neighbours are listed singly; the ranges expected in this test start at three.
    EXPECT_EQ(list({"x1", "x2"}), "x1(1) x2(1)");
    // These numbers have 21 digits, more than a 64-bit integer can hold, and must come out
    // unchanged.
    EXPECT_EQ(list({"h123456789012345678901", "h123456789012345678902"}),
              "h123456789012345678901(1) h123456789012345678902(1)");
}

TEST(AlertText, TemplatesAsAlertmanagerTextsAreWrittenRenderAsTheyRead) {
    const std::string kritickaUpper = "KRITICK\xC3\x81";  // KRITICKÁ
    // Two extra labels: a Czech severity that replaces "warning", and one whose name has an accent
    // itself, so that names outside ASCII are looked up too.
    Notification czech = Group({"db1", "db2"}, "Disk je t\xC3\xA9m\xC4\x9B\xC5\x99 pln\xC3\xBD",
                               {{"severity", "kritick\xC3\xA1"},
                                {"t\xC3\xBDm",
                                 "\xC3\xBA"
                                 "dr\xC5\xBE"
                                 "ba"}});
    // One alert is resolved while the notification stays firing, so {status} inside a loop has to
    // come from the alert, not from the notification.
    czech.alerts[1].status = "resolved";
    czech.alerts[1].endsAt = "2026-12-25T10:30:00Z";
    const Notification many = Group(ThirtyInstances(), "disk nearly full");
    Notification manual = Group({"db1", "db2"}, "Disk almost full",
                                {{"alertname", "DiskFull"}, {"severity", "critical"}});
    manual.truncatedAlerts = 3;
    const Notification summer = [] {
        Notification n = Group({"web1"}, "x");
        // A start time with a fraction of a second and a numeric offset instead of Z, both of
        // which the time filter must accept.
        n.alerts[0].startsAt = "2026-07-01T10:05:00.123456+00:00";
        return n;
    }();
    const struct {
        const char* name;
        // A reference, so the notifications must be declared before the table and outlive it.
        const Notification& notification;
        std::string source;
        std::size_t maxParts;
        // The zone affects the filters alone: 10:00Z in December is 11:00 in Prague and 10:05 in
        // July is 12:05, one hour and two hours ahead, while {startsAt} without a filter stays as
        // received.
        std::string timeZone;
        // In the loop cut to one part, each pass takes 13 characters: nine of the name, three dots
        // and a space. After the 12 of "ManyAlerts: " ten passes give 142, and "+20 more" makes
        // 150; an eleventh would reach 163. Passes are dropped whole, and {count_more} is empty
        // when none is missing.
        std::string text;
    } cases[] = {
        {"the manual page's example", manual,
         "{label:severity|upper} {alertname} since {startsAt|time}: "
         "{#alerts}{label:instance} {annotation:summary}; {/alerts}{count_more}",
         1, "Europe/Prague",
         "CRITICAL DiskFull since 11:00: db1 Disk almost full; db2 Disk almost full; +3 more"},
        {"loop", czech, "{#alerts}{label:instance} {annotation:detail}; {/alerts}", 1, "UTC",
         "db1 at db1; db2 at db2; "},
        {"loop of the firing", czech,
         "{#alerts_firing}{label:instance}{status}{/alerts_firing}|"
         "{#alerts_resolved}{label:instance}{status}{endsAt|time}{/alerts_resolved}",
         1, "UTC", "db1FIRING|db2RESOLVED10:30"},
        {"Czech upper case", czech, "{label:severity|upper}: {summary}", 1, "UTC",
         kritickaUpper + ": Disk je t\xC3\xA9m\xC4\x9B\xC5\x99 pln\xC3\xBD"},
        {"Czech lower case and names", czech,
         "{summary|lower} {label:t\xC3\xBDm|upper} {label:t\xC3\xBDm}", 1, "UTC",
         "disk je t\xC3\xA9m\xC4\x9B\xC5\x99 pln\xC3\xBD \xC3\x9A"
         "DR\xC5\xBD"
         "BA \xC3\xBA"
         "dr\xC5\xBE"
         "ba"},
        {"time in the route's zone", czech, "{startsAt|time} {startsAt|datetime} {startsAt}", 1,
         "Europe/Prague", "11:00 2026-12-25 11:00 2026-12-25T10:00:00Z"},
        {"time in summer", summer, "{startsAt|time}", 1, "Europe/Prague", "12:05"},
        {"time in UTC", summer, "{startsAt|time}", 1, "UTC", "10:05"},
        {"no end for a firing alert", summer, "[{endsAt}{endsAt|time}]", 1, "UTC", "[]"},
        {"a value cut", czech, "{summary|cut:7}|{label:alertname|cut:50}", 1, "UTC",
         "Disk je...|ManyAlerts"},
        {"counts", czech, "{alerts_firing} firing of {firing}+{resolved} {alerts_resolved}", 1,
         "UTC", "db1 firing of 1+1 db2"},
        {"all fits: nothing more", czech, "{#alerts}{label:instance},{/alerts}{count_more}", 1,
         "UTC", "db1,db2,"},
        {"many alerts cut to one part", many,
         "{alertname}: {#alerts}{label:instance|cut:9} {/alerts}{count_more}", 1, "UTC",
         "ManyAlerts: server-01... server-02... server-03... server-04... server-05... "
         "server-06... db1.examp... cache-a.e... cache-b.e... cache-c.e... +20 more"},
        {"many alerts in one part, a Czech word", many,
         "{summary}: {alerts_firing} {count_more:dal\xC5\xA1\xC3\xAD"
         "ch}",
         1, "UTC",
         "disk nearly full: server-01..06, db1, cache-a, cache-b, cache-c, cache-d, cache-e, "
         "cache-f, cache-g, cache-h, cache-i, cache-j, cache-k, cache-l +11 dal\xC5\xA1\xC3\xAD"
         "ch"},
    };
    for (const auto& c : cases) {
        std::string error;
        const auto parsed = AlertTemplate::Parse(c.source, error);
        // Stops the test at the first template that does not parse, since `parsed` is dereferenced
        // next.
        ASSERT_TRUE(parsed) << c.name << ": " << error;
        const AlertText text = parsed->Render(c.notification, TextSettings{c.maxParts, c.timeZone});
        EXPECT_EQ(text.text, c.text) << c.name;
        EXPECT_LE(SentLength(text.text).parts, c.maxParts) << c.name;
    }
}

TEST(AlertText, TemplateErrorsSayWhatAndWhere) {
    const struct {
        const char* source;
        // Positions count characters from 1, not bytes: in "šč {nope}" the brace is the sixth byte
        // but the fourth character. Where two places matter, as with a loop closed by the wrong
        // tag, the message gives both.
        const char* error;
    } cases[] = {
        {"{status} {nope}", "unknown placeholder {nope} at character 10"},
        {"\xC5\xA1\xC4\x8D {nope}", "unknown placeholder {nope} at character 4"},  // "šč {nope}"
        {"{label:}", "unknown placeholder {label:} at character 1"},
        {"{exec:rm}", "unknown placeholder {exec:rm} at character 1"},
        {"a } b", "a lone '}' at character 3 (write }} for a brace)"},
        {"{status", "a '{' without its '}' at character 1 (write {{ for a brace)"},
        {"x {#alerts}{label:a}", "{#alerts} at character 3 without its {/alerts}"},
        {"{/alerts}", "{/alerts} at character 1 closes no loop"},
        {"{#alerts}{#alerts_firing}{/alerts_firing}{/alerts}",
         "{#alerts_firing} at character 10 inside {#alerts}: loops do not nest"},
        {"{#alerts}{/alerts_firing}",
         "{/alerts_firing} at character 10 closes {#alerts} at character 1 (expected {/alerts})"},
        {"{#hosts}{/hosts}",
         "unknown loop {#hosts} at character 1 (expected {#alerts}, {#alerts_firing} or "
         "{#alerts_resolved})"},
        {"{label:a|shout}",
         "unknown filter 'shout' in {label:a|shout} at character 1 (expected upper, lower, time, "
         "datetime or cut:N, N from 1 to 1000)"},
        {"{summary|cut:0}",
         "unknown filter 'cut:0' in {summary|cut:0} at character 1 (expected upper, lower, time, "
         "datetime or cut:N, N from 1 to 1000)"},
        {"{summary|}",
         "unknown filter '' in {summary|} at character 1 (expected upper, lower, time, "
         "datetime or cut:N, N from 1 to 1000)"},
        {"{label:instance|time}",
         "the filter 'time' in {label:instance|time} at character 1 is for {startsAt} and "
         "{endsAt}"},
        {"{count_more:}", "unknown placeholder {count_more:} at character 1"},
        {"x {cut:40}",
         "unknown placeholder {cut:40} at character 3 (cut is a filter: {summary|cut:40})"},
    };
    for (const auto& c : cases) {
        std::string error;
        // A refused template must return nothing and also fill in `error`, which is new for each
        // case so that no earlier message can pass for this one.
        EXPECT_FALSE(AlertTemplate::Parse(c.source, error)) << c.source;
        EXPECT_EQ(error, c.error) << c.source;
    }
}

}  // namespace
}  // namespace kalvex::relay
