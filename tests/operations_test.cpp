// The three gateway operations against a real TLS peer: the exact request of
// each, and a table of answers to code and record, every field checked.
#include <gtest/gtest.h>

#include <clocale>
#include <functional>
#include <string>

#include "communicator.h"
#include "peer_target.h"
#include "process_locale.h"
#include "record_matchers.h"
#include "tls_peer.h"

namespace kalvex {
namespace {

using test::EarlierRecord;
using test::PeerTarget;
using test::Reply;
using test::TlsPeer;

// Czech letters, the five XML special characters and a Slovak letter.
const std::string kText = "\x8Elu\x9Dou\xE8k\xFD k\xF9\xF2 & <a href=\"x\">'\xE4'</a>";
// What kText must look like in the body: Czech letters lose their diacritics (\x8E becomes Z), the
// five special characters become named entities, and the Slovak \xE4 is kept as the reference
// &#228; instead of being reduced to a plain a.
const std::string kPreparedText =
    "Zlutoucky kun &amp; &lt;a href=&quot;x&quot;&gt;&apos;&#228;&apos;&lt;/a&gt;";
// A recipient with the special characters, a no-break space, a control byte, a Czech
// letter (not transliterated: the recipient is not a message) and an unassigned byte.
const std::string kRecipient =
    "+420 603<1>&\xA0\x01\x9E\x81"
    "000";
// In kRecipient order: \xA0 becomes &#160;, the control byte becomes ?, \x9E keeps its diacritic
// as &#382;, and the unassigned \x81 becomes ?. The literal of kRecipient is split before 000
// because a hex escape takes in any hex digits that follow it.
const std::string kEscapedRecipient = "+420 603&lt;1&gt;&amp;&#160;?&#382;?000";

// Both messages go through one Communicator, so the plain second request also shows that nothing
// of the first is carried over. The codes returned by Send are left unchecked here; the answer
// tables further down cover them.
TEST(SendRequest, CarriesEncodedCredentialsAndTheEscapedMessage) {
    TlsPeer peer;
    Communicator com(PeerTarget(peer.Port()));
    SmsInfo info;
    com.Send("us er&#", "p#ss&w=rd \x9E", kRecipient, kText, &info);
    com.Send("kiwi", "kiwi", "603000000", "Ahoj", &info);

    const auto requests = peer.Requests();
    // An ASSERT, since the lines below index the vector and a missing request would put them out
    // of range.
    ASSERT_EQ(requests.size(), 2u);
    // Query values are percent-encoded byte by byte from the Windows-1250 input, so \x9E arrives
    // as %9E. The same byte in the body would be written as &#382;.
    EXPECT_EQ(
        requests[0].requestLine,
        "POST /apixml30/receiver?login=us%20er%26%23&password=p%23ss%26w%3Drd%20%9E HTTP/1.1");
    EXPECT_EQ(requests[0].Header("Content-Type"), "text/xml");
    // The declaration says UTF-8 while the input is Windows-1250. That agrees because the
    // characters left after transliteration are written as numeric references, which keeps this
    // body pure ASCII.
    EXPECT_EQ(requests[0].body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><outgoing_message><text>" + kPreparedText +
                  "</text><recipient>" + kEscapedRecipient + "</recipient></outgoing_message>");
    EXPECT_EQ(requests[1].requestLine, "POST /apixml30/receiver?login=kiwi&password=kiwi HTTP/1.1");
    EXPECT_EQ(requests[1].body,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><outgoing_message><text>Ahoj</text>"
              "<recipient>603000000</recipient></outgoing_message>");
}

// Sizes far beyond ordinary use, to catch a fixed buffer or a cut anywhere between the arguments
// and the wire.
TEST(SendRequest, LongTextIsSentWhole) {
    TlsPeer peer;
    Communicator com(PeerTarget(peer.Port()));
    SmsInfo info;
    const std::string text(5000, 'a');
    com.Send(std::string(600, 'l'), std::string(600, 'p'), "603000000", text, &info);
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    // The closing tag is part of the search, so a text cut short, even by one character, does not
    // match.
    EXPECT_NE(requests[0].body.find("<text>" + text + "</text>"), std::string::npos);
    // Anchored at both ends: the parameter name stands before the 600 letters and the HTTP version
    // right after them, so neither a shorter nor a longer password passes.
    EXPECT_NE(requests[0].requestLine.find("&password=" + std::string(600, 'p') + " HTTP/1.1"),
              std::string::npos);
}

// Everything travels in the query of a POST. The id needs the same encoding as the credentials: a
// bare & in "ID#1&x" would start another parameter and a bare # would end the target.
TEST(DeliveryReportRequest, HasEncodedQueryAndNoBody) {
    TlsPeer peer;
    Communicator com(PeerTarget(peer.Port()));
    SmsInfo info;
    com.GetDeliveryReport("kiwi", "a&b", "ID#1&x", &info);
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(
        requests[0].requestLine,
        "POST /apixml30/sender?login=kiwi&password=a%26b&act=get_delivery_report&id=ID%231%26x "
        "HTTP/1.1");
    EXPECT_EQ(requests[0].Header("Content-Type"), "text/xml");
    // Header() gives "" for a header that is absent, so comparing with "0" also proves that the
    // length was sent explicitly.
    EXPECT_EQ(requests[0].Header("Content-Length"), "0");
    EXPECT_EQ(requests[0].body, "");
}

// No credentials are sent here. The recipient and the text go through the same preparation as in
// Send, hence the shared expected strings, and an empty prefix leaves just /receiver.asp.
TEST(DirectRequest, IsABatchOfOneBelowThePrefix) {
    TlsPeer peer;
    Communicator com(PeerTarget(peer.Port()));
    SmsInfo info;
    com.SendDirect("", kRecipient, kText, &info);
    com.SendDirect("/api/v1", "603000000", "x", &info);
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].requestLine, "POST /receiver.asp HTTP/1.1");
    EXPECT_EQ(requests[0].Header("Content-Type"), "text/xml");
    // Compared byte for byte, so the details count: unlike the one from Send, this declaration has
    // a lower-case utf-8 and a space before its end, and the empty id and refid are still written.
    EXPECT_EQ(requests[0].body,
              "<?xml version=\"1.0\" encoding=\"utf-8\" ?><batch id=\"\"><request>textSMS</request>"
              "<recipient>" +
                  kEscapedRecipient + "</recipient><content>" + kPreparedText +
                  "</content><udh /><delivery_report>20</delivery_report><refid></refid></batch>");
    EXPECT_EQ(requests[1].requestLine, "POST /api/v1/receiver.asp HTTP/1.1");
}

// The prefix is part of the request target on the given host and port, byte for byte,
// whatever a URL parser would make of it; a '#', which a target cannot carry, is refused
// before anything is sent.
TEST(DirectRequest, PrefixStaysOnTheGivenHostByteForByte) {
    // A prefix without a leading slash gets one, so "?" becomes "/?/receiver.asp", while
    // "//other.invalid" has its own and gets no more. Dots, backslashes and percent escapes must
    // come through neither collapsed nor decoded nor encoded again.
    const struct {
        const char* prefix;
        std::string requestLine;  // "" when the request is refused with code 3
    } cases[] = {
        {"//other.invalid", "POST //other.invalid/receiver.asp HTTP/1.1"},
        {"//127.0.0.1:1", "POST //127.0.0.1:1/receiver.asp HTTP/1.1"},
        {"?", "POST /?/receiver.asp HTTP/1.1"},
        {"/a/../..", "POST /a/../../receiver.asp HTTP/1.1"},
        {"..", "POST /../receiver.asp HTTP/1.1"},
        {"\\x\\", "POST /\\x\\/receiver.asp HTTP/1.1"},
        {"/%7e%2F%2e", "POST /%7e%2F%2e/receiver.asp HTTP/1.1"},
        {"a#b", ""},
        {"#", ""},
    };
    for (const auto& c : cases) {
        // A fresh peer for each row, so the request count below belongs to that row alone.
        TlsPeer peer;
        peer.SetReply(Reply::Http(200, "<status>200</status>"));
        Communicator com(PeerTarget(peer.Port()));
        // Starts out filled, so that the error text compared below must have been written by this
        // call.
        SmsInfo info = EarlierRecord();
        const std::int32_t code = com.SendDirect(c.prefix, "603000000", "x", &info);
        const auto requests = peer.Requests();
        // A refused row has no request to look at, so it ends here, before requests[0] is touched.
        if (c.requestLine.empty()) {
            EXPECT_EQ(code, 3) << c.prefix;
            EXPECT_EQ(info.error, "nastala chyba komunikace 3.") << c.prefix;
            EXPECT_TRUE(requests.empty()) << c.prefix;
            continue;
        }
        EXPECT_EQ(code, 0) << c.prefix << ": " << com.Diagnostic();
        // A failed ASSERT leaves the test function, so the remaining rows are not run after it.
        ASSERT_EQ(requests.size(), 1u) << c.prefix;
        EXPECT_EQ(requests[0].requestLine, c.requestLine);
        EXPECT_EQ(requests[0].Header("Host"), "localhost:" + std::to_string(peer.Port()));
    }
}

// The peer is up and the other arguments are ordinary ones, so the null record is the one reason
// for code 8, and a request sent before the check would show up in the peer's list.
TEST(Operations, NullRecordIsRefusedWithoutARequest) {
    TlsPeer peer;
    Communicator com(PeerTarget(peer.Port()));
    EXPECT_EQ(com.Send("kiwi", "kiwi", "603000000", "x", nullptr), 8);
    EXPECT_EQ(com.GetDeliveryReport("kiwi", "kiwi", "12345678", nullptr), 8);
    EXPECT_EQ(com.SendDirect("", "603000000", "x", nullptr), 8);
    EXPECT_TRUE(peer.Requests().empty());
}

// One row: the peer's reply, the code, and how the record differs from
// EarlierRecord() afterwards.
struct AnswerCase {
    // Doubles as the suffix of the generated test name, so it may hold only letters, digits and
    // underscores and must be unique within its table.
    const char* name;
    Reply reply;
    std::int32_t code;
    // Applied to a fresh EarlierRecord() to build the expected record. A field it leaves alone is
    // thereby expected to keep its earlier value.
    std::function<void(SmsInfo&)> change;
    // GoogleTest prints the parameter of a failing test with this; without it the row would appear
    // as a dump of its bytes.
    friend std::ostream& operator<<(std::ostream& out, const AnswerCase& c) {
        return out << c.name;
    }
};

using Operation = std::function<std::int32_t(Communicator&, SmsInfo*)>;

// Runs one row: a new peer gives the row's reply, the operation works on a record already filled,
// and the outcome is compared with a second filled record that the row has edited. A field wrongly
// cleared is therefore caught just like a field wrongly set.
void ExpectAnswerGives(const Operation& operation, const AnswerCase& row) {
    TlsPeer peer;
    peer.SetReply(row.reply);
    Communicator com(PeerTarget(peer.Port()));
    SmsInfo info = EarlierRecord();
    EXPECT_EQ(operation(com, &info), row.code);
    SmsInfo expected = EarlierRecord();
    row.change(expected);
    test::ExpectSameRecord(info, expected);
}

// HTTP success with the given body, so that the outcome of the row depends on the body alone.
Reply Ok(std::string body) {
    return Reply::Http(200, std::move(body));
}
// Differs from a default reply only in how the connection ends. The rows that use it expect code 4
// from each of the three operations.
Reply Reset() {
    Reply reply;
    reply.end = Reply::End::Reset;
    return reply;
}

// Put before the gateway's own message when the answer carries one. The escapes are Windows-1250,
// the encoding in which the record's texts are compared.
const std::string kGatewaySays = "Velisto hl\xE1s\xED: ";
// Expected when a 200 answer holds neither an acceptance nor a message, which includes an empty
// body and a body that is not XML.
const std::string kNoGatewayAnswer = "chyba komunikace se serverem Velisto.";
// "Neplatné přihlašovací údaje." in Windows-1250
const std::string kCzechMessage =
    "Neplatn\xE9 p\xF8ihla\x9Aovac\xED \xFA"
    "daje.";

// Empty, but needed: each operation has its own fixture, so that its table is instantiated for
// that operation alone.
class SendAnswer : public testing::TestWithParam<AnswerCase> {};

// The arguments are the same for each row, because the result is meant to follow from the peer's
// reply.
TEST_P(SendAnswer, GivesCodeAndRecord) {
    ExpectAnswerGives(
        [](Communicator& com, SmsInfo* info) {
            return com.Send("kiwi", "kiwi", "603000000", "x", info);
        },
        GetParam());
}

// Also sent with status 404, where the HTTP status must win over a body that is valid in itself,
// and again in the locale test at the end.
const char* kAccepted =
    "<?xml version=\"1.0\"?><response><id>12345678</id><send_at>20131231235959</send_at>"
    "<recipient>420603000000</recipient><price>1.25</price><credit>98.75</credit></response>";

// White space around the id does not count towards its length: " 1234567 " is nine characters long
// but has seven digits, and is refused with code 7. Refusals and failures change only the error,
// so the id, price and credit of the earlier record must survive them.
INSTANTIATE_TEST_SUITE_P(
    Cases, SendAnswer,
    testing::Values(AnswerCase{"Accepted", Ok(kAccepted), 0,
                               [](SmsInfo& r) {
                                   r.id = "12345678";
                                   // Regrouped from the fourteen digits 20131231235959: year,
                                   // month, day, hour, minute, second.
                                   r.send_at = "31.12.2013 23:59:59";
                                   r.recipient = "420603000000";
                                   r.price = 1.25;
                                   r.credit = 98.75;
                               }},
                    AnswerCase{"EightDigitsInWhiteSpaceAccepted",
                               Ok("<id> \n12345678\t </id><price>1,25</price>"), 0,
                               [](SmsInfo& r) {
                                   // Stored trimmed, without the line break, tab and spaces of the
                                   // reply.
                                   r.id = "12345678";
                                   // With no send_at in the reply, just the separators of the date
                                   // format are left.
                                   r.send_at = ".. ::";
                                   // An accepted answer overwrites fields it does not mention, so
                                   // the earlier recipient must be gone.
                                   r.recipient = "";
                                   // The reply says "1,25". Reading stops at the comma, which is
                                   // not a decimal point here, and leaves 1.
                                   r.price = 1.0;
                                   r.credit = 0.0;
                               }},
                    AnswerCase{"SevenDigitsInWhiteSpaceRefused",
                               Ok("<id> 1234567 </id><message>" + kCzechMessage + "</message>"), 7,
                               [](SmsInfo& r) { r.error = kGatewaySays + kCzechMessage; }},
                    AnswerCase{"RefusedWithoutMessage", Ok("<response><id></id></response>"), 7,
                               [](SmsInfo& r) { r.error = kNoGatewayAnswer; }},
                    AnswerCase{"EmptyBody", Ok(""), 7,
                               [](SmsInfo& r) { r.error = kNoGatewayAnswer; }},
                    AnswerCase{"NotXml", Ok("Service Unavailable"), 7,
                               [](SmsInfo& r) { r.error = kNoGatewayAnswer; }},
                    AnswerCase{"HttpNotFound", Reply::Http(404, kAccepted), 404,
                               [](SmsInfo& r) { r.error = "nastala http chyba 404."; }},
                    AnswerCase{"TransportFailure", Reset(), 4,
                               [](SmsInfo& r) { r.error = "nastala chyba komunikace 4."; }}),
    [](const auto& info) { return info.param.name; });

// Separate from SendAnswer because the same reply means something else here: an empty body gives
// code 0, where Send gives 7.
class DeliveryAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(DeliveryAnswer, GivesCodeAndRecord) {
    ExpectAnswerGives(
        [](Communicator& com, SmsInfo* info) {
            return com.GetDeliveryReport("kiwi", "kiwi", "12345678", info);
        },
        GetParam());
}

// The id in the reply differs from the 12345678 that was asked for. No row expects a change of id,
// so the one in the reply must not be copied into the record.
Reply Report(const std::string& status, const std::string& extra = "") {
    return Ok("<response><id>OTHER-ID-99</id>" + status + extra + "</response>");
}
// Day, month, hour, minute and second are all below ten, which shows where a leading zero is
// dropped and where it is kept.
const char* kDeliveredAt = "<delivery_timestamp>20130405090807</delivery_timestamp>";

// Code 0 says only that an answer came; the outcome is in status: "1" delivered, "-" refused with
// a message, "?" for the rest. The status must be exactly "0" once trimmed, so "00" gives "?" and
// leaves the earlier timestamp in place. An HTTP or transport failure leaves status as it was.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeliveryAnswer,
    testing::Values(
        AnswerCase{"Delivered", Report("<status>0</status>", kDeliveredAt), 0,
                   [](SmsInfo& r) {
                       // The gateway's "0" for delivered is turned into "1" in the record.
                       r.status = "1";
                       // From 20130405090807: day, month and hour lose their leading zero, minutes
                       // and seconds keep it.
                       r.timestamp = "5.4.2013 9:08:07";
                   }},
        AnswerCase{"DeliveredStatusInWhiteSpace", Report("<status> 0 </status>", kDeliveredAt), 0,
                   [](SmsInfo& r) {
                       r.status = "1";
                       r.timestamp = "5.4.2013 9:08:07";
                   }},
        AnswerCase{"DeliveredWithoutTime", Report("<status>0</status>"), 0,
                   [](SmsInfo& r) {
                       r.status = "1";
                       // Delivered but without a time: the earlier timestamp is replaced by the
                       // bare separators, not kept.
                       r.timestamp = ".. ::";
                   }},
        AnswerCase{"TwoZerosIsNotDelivered", Report("<status>00</status>", kDeliveredAt), 0,
                   [](SmsInfo& r) { r.status = "?"; }},
        AnswerCase{"StatusMissing", Report("", kDeliveredAt), 0,
                   [](SmsInfo& r) { r.status = "?"; }},
        AnswerCase{"RefusedWithMessage",
                   Ok("<response><message>" + kCzechMessage + "</message></response>"), 0,
                   [](SmsInfo& r) {
                       r.error = kGatewaySays + kCzechMessage;
                       // The message makes the difference: with one the status is "-", without one
                       // it is "?".
                       r.status = "-";
                   }},
        AnswerCase{"RefusedWithoutMessage", Ok("<response><id>1234567</id></response>"), 0,
                   [](SmsInfo& r) {
                       // The error changes here along with the status. In StatusMissing, whose
                       // reply has a longer id and a timestamp, the status turns to "?" and the
                       // error stays.
                       r.error = kNoGatewayAnswer;
                       r.status = "?";
                   }},
        AnswerCase{"EmptyBody", Ok(""), 0,
                   [](SmsInfo& r) {
                       r.error = kNoGatewayAnswer;
                       r.status = "?";
                   }},
        AnswerCase{"HttpNotFound", Reply::Http(404, ""), 404,
                   [](SmsInfo& r) { r.error = "nastala http chyba 404."; }},
        AnswerCase{"TransportFailure", Reset(), 4,
                   [](SmsInfo& r) { r.error = "nastala chyba komunikace 4."; }}),
    [](const auto& info) { return info.param.name; });

// In this table just the error changes, even on success, because a direct answer fills no other
// field of the record.
class DirectAnswer : public testing::TestWithParam<AnswerCase> {};

TEST_P(DirectAnswer, GivesCodeAndError) {
    ExpectAnswerGives(
        [](Communicator& com, SmsInfo* info) { return com.SendDirect("", "603000000", "x", info); },
        GetParam());
}

// `extra` lands beside the status element, inside the response, which is where the optional
// message is looked for.
Reply Status(const std::string& status, const std::string& extra = "") {
    return Ok("<response><status>" + status + "</status>" + extra + "</response>");
}
// Direct answers are worded with the host name, here localhost, where the other two operations say
// Velisto.
const std::string kUnknownAnswer = "localhost vr\xE1til nezn\xE1mou odezvu.";
auto ErrorBecomes(std::string text) {
    // The text is captured by value: the lambda is stored in the row and runs long after this
    // function has returned, when a reference to the parameter would dangle.
    return [text](SmsInfo& r) { r.error = text; };
}

// The leading number decides, so "200 OK" is accepted and "OK" has no number and gives 7. A "0"
// gives 7 too, as 0 would read as success. Other numbers are returned as they are, -1 and 201
// included, and 99999999999 is held at 2147483647, the largest 32-bit value. A status element with
// an attribute is not recognised. Literals are split after \x9E and \xE8 where the next letter, a,
// would be read as a hex digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, DirectAnswer,
    testing::Values(
        AnswerCase{"AcceptedWithMessage", Status("200", "<message>" + kCzechMessage + "</message>"),
                   0, ErrorBecomes("localhost hl\xE1s\xED: " + kCzechMessage)},
        AnswerCase{"AcceptedWithoutMessage", Status("200"), 0,
                   ErrorBecomes("localhost hl\xE1s\xED: ")},
        AnswerCase{"AcceptedInWhiteSpace", Status(" 200 "), 0,
                   ErrorBecomes("localhost hl\xE1s\xED: ")},
        AnswerCase{"AcceptedWithTrailingWord", Status("200 OK"), 0,
                   ErrorBecomes("localhost hl\xE1s\xED: ")},
        AnswerCase{"InvalidRequest", Status("400"), 400,
                   ErrorBecomes("localhost hl\xE1s\xED neplatn\xFD po\x9E"
                                "adavek.")},
        AnswerCase{"TemporaryProblem", Status("500"), 500,
                   ErrorBecomes("localhost hl\xE1s\xED do\xE8"
                                "asn\xFD probl\xE9m, opakujte po\x9E"
                                "adavek pozd\xECji.")},
        AnswerCase{"Zero", Status("0"), 7, ErrorBecomes(kUnknownAnswer)},
        AnswerCase{"Missing", Ok("<response/>"), 7, ErrorBecomes(kUnknownAnswer)},
        AnswerCase{"WithAttribute", Ok("<status code=\"1\">200</status>"), 7,
                   ErrorBecomes(kUnknownAnswer)},
        AnswerCase{"Letters", Status("OK"), 7, ErrorBecomes(kUnknownAnswer)},
        AnswerCase{"EmptyBody", Ok(""), 7, ErrorBecomes(kUnknownAnswer)},
        AnswerCase{"MinusOne", Status("-1"), -1, ErrorBecomes(kUnknownAnswer)},
        AnswerCase{"Created", Status("201"), 201, ErrorBecomes(kUnknownAnswer)},
        AnswerCase{"Unauthorized", Status("401"), 401, ErrorBecomes(kUnknownAnswer)},
        AnswerCase{"BeyondThirtyTwoBitsIsClamped", Status("99999999999"), 2147483647,
                   ErrorBecomes(kUnknownAnswer)},
        AnswerCase{"HttpNotFound", Reply::Http(404, ""), 404,
                   ErrorBecomes("nastala http chyba 404.")},
        AnswerCase{"TransportFailure", Reset(), 4, ErrorBecomes("nastala chyba komunikace 4.")}),
    [](const auto& info) { return info.param.name; });

// A host program with a Czech locale (decimal comma) still gets 1.25. The process locale
// is the test's "C" again afterwards, whatever happens.
TEST(SendAnswerLocale, NumbersAreReadWithAPointInAnyLocale) {
    // Declared first and so destroyed last: the locale stays in force for the whole exchange, and
    // the peer and the Communicator are gone before it is put back.
    const test::ProcessLocale czech("cs_CZ.UTF-8");
    if (!czech.IsSet()) {
        GTEST_SKIP() << "the cs_CZ.UTF-8 locale is not on this machine "
                        "(scripts/install-deps.sh makes it)";
    }
    // Makes sure the comma is really in force; otherwise the test would pass without proving
    // anything. The std::string turns this into a comparison of text instead of pointers.
    ASSERT_EQ(std::localeconv()->decimal_point, std::string(","));
    TlsPeer peer;
    peer.SetReply(Ok(kAccepted));
    Communicator com(PeerTarget(peer.Port()));
    SmsInfo info;
    EXPECT_EQ(com.Send("kiwi", "kiwi", "603000000", "x", &info), 0);
    // A conversion that followed the locale would stop at the point and give 1 here and 98 for the
    // credit.
    EXPECT_DOUBLE_EQ(info.price, 1.25);
    EXPECT_DOUBLE_EQ(info.credit, 98.75);
}

}  // namespace
}  // namespace kalvex
