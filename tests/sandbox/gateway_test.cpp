// The sandbox's protocol logic, driven through Gateway with a clock the tests
// set. Answers are read the way the client library reads them: the first
// plain <name>text</name>, byte for byte.
#include <iconv.h>

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accounts.h"
#include "gateway.h"
#include "recipient.h"
#include "request_log.h"
#include "state/money.h"

namespace kalvex::sandbox {
namespace {

using std::chrono::milliseconds;

// 2024-03-01 10:00:00 UTC.
const TimePoint kStart = std::chrono::system_clock::from_time_t(1709287200);
constexpr char kDeclaration[] = R"(<?xml version="1.0" encoding="windows-1250"?>)";

// The text between the first <name> and the </name> after it, or nullopt.
std::optional<std::string> Element(const std::string& answer, const std::string& name) {
    // Only a start tag without attributes matches, and the end tag is searched for behind it. With
    // an id element holding ab at the front of the answer, start is 0 and end is 6, so the text is
    // the 6 - 0 - 4 = 2 characters from position 4. A missing element gives nullopt and an empty
    // one an empty string, so a test can tell the two apart.
    const std::string open = "<" + name + ">";
    const std::size_t start = answer.find(open);
    if (start == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t end = answer.find("</" + name + ">", start + open.size());
    if (end == std::string::npos) {
        return std::nullopt;
    }
    return answer.substr(start + open.size(), end - start - open.size());
}

// Windows-1250 bytes as UTF-8, converted by iconv independently of the sandbox.
std::string Utf8FromWindows1250(const std::string& bytes) {
    iconv_t converter = iconv_open("UTF-8", "WINDOWS-1250");
    if (converter == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "iconv has no WINDOWS-1250";
        return {};
    }
    std::string input = bytes;
    // Three bytes for each input byte are enough, since the characters of Windows-1250 lie below
    // U+10000; the euro sign, one byte there, needs the full three in UTF-8.
    std::string output(bytes.size() * 3, '\0');
    char* in = input.data();
    char* out = output.data();
    std::size_t inLeft = input.size();
    std::size_t outLeft = output.size();
    // iconv moves both pointers on and counts both lengths down. A byte it cannot convert ends the
    // call with -1, and the text converted so far is still returned after the failure is recorded.
    const std::size_t converted = iconv(converter, &in, &inLeft, &out, &outLeft);
    iconv_close(converter);
    EXPECT_NE(converted, static_cast<std::size_t>(-1)) << "not Windows-1250: " << bytes;
    // Cuts the unused tail: a single č takes two of its three bytes, outLeft is 1 and the length
    // becomes 2.
    output.resize(output.size() - outLeft);
    return output;
}

// Both values go in without escaping, so a test can write character references itself or break the
// document on purpose with a bare ampersand.
std::string SendBody(const std::string& text, const std::string& recipient) {
    return R"(<?xml version="1.0" encoding="UTF-8"?><outgoing_message><text>)" + text +
           "</text><recipient>" + recipient + "</recipient></outgoing_message>";
}

std::string BatchBody(const std::string& request, const std::string& recipient,
                      const std::string& content) {
    return R"(<?xml version="1.0" encoding="utf-8" ?><batch id=""><request>)" + request +
           "</request><recipient>" + recipient + "</recipient><content>" + content +
           "</content><udh /><delivery_report>20</delivery_report><refid></refid></batch>";
}

// The amounts are dereferenced without a check, so they must be strings ParseMoney accepts. With
// the defaults an account pays for 80 messages. The second password holds a colon, and the delay
// of 12000 ms is the moment the delivery tests step to, and to just before.
GatewaySettings Settings(const std::string& credit = "100.00", const std::string& price = "1.25") {
    GatewaySettings settings;
    settings.accounts = Accounts::Parse("kiwi:kiwi,bob:b0b:x");
    settings.initialCredit = *ParseMoney(credit);
    settings.price = *ParseMoney(price);
    settings.deliveryDelay = milliseconds(12000);
    settings.slowAnswerDelay = milliseconds(3000);
    return settings;
}

const SignIn kKiwi{"kiwi", "kiwi"};
const SignIn kBob{"bob", "b0b:x"};

// A gateway on a clock that moves only when a test moves it.
class SandboxGatewayTest : public ::testing::Test {
  protected:
    // The old gateway goes first because it was built on the store that emplace destroys. The new
    // store starts with fresh accounts and messages, while faults_ and now_ keep their values. The
    // store reads the time through the lambda, so a later change of now_ takes effect without
    // another Use.
    void Use(GatewaySettings settings, std::size_t keep = 100000) {
        gateway_.reset();
        store_.emplace(state::StoreSettings{"", keep}, [this] { return now_; });
        gateway_.emplace(std::move(settings), *store_, faults_);
    }
    // Builds the default gateway on first use; a later call of Use would replace the store and so
    // drop the sends made until then.
    Gateway& gateway() {
        if (!gateway_) {
            Use(Settings());
        }
        return *gateway_;
    }
    // An accepted message costs the account the price, which the credit checks at the end of some
    // tests count. When no id comes back the failure is recorded and the test goes on with an
    // empty id.
    std::string SendAccepted(const std::string& recipient, const SignIn& signIn = kKiwi) {
        const Answer answer = gateway().Send(signIn, SendBody("Ahoj", recipient));
        const std::optional<std::string> id = Element(answer.body, "id");
        EXPECT_TRUE(id) << answer.body;
        return id.value_or("");
    }
    Answer Report(const std::string& id, const SignIn& signIn = kKiwi) {
        return gateway().DeliveryReport(signIn, "get_delivery_report", id);
    }

    // The order matters at destruction, which runs backwards: the gateway goes before the fault
    // switch and the store it was given, and the store before the clock value its lambda reads.
    TimePoint now_ = kStart;
    std::optional<state::Store> store_;
    state::FaultSwitch faults_;
    std::optional<Gateway> gateway_;
};

// Nine bare digits get 420 in front, while a leading + or 00 is taken off and marks the number as
// international: so 601234567 becomes 420601234567 but +123456789 is refused. In the table,
// numbers with a country code pass with 10 to 15 digits; one that starts with 420 must have
// exactly 12, so both 11 and 13 are refused.
TEST(SandboxRecipientTest, NormalisesWhatTheGatewayCanDeliverToAndRefusesTheRest) {
    const struct {
        const char* input;
        std::optional<std::string> expected;
    } kCases[] = {
        {"601234567", "420601234567"},
        {"+420601234567", "420601234567"},
        {"00420601234567", "420601234567"},
        {"420601234567", "420601234567"},
        {" +420 601 234 567 ", "420601234567"},
        {"\n\t\t+420 601 234 567\r\n\t", "420601234567"},  // pretty-printed XML
        {"\v\f601234567\f", "420601234567"},
        {"601\n234567", std::nullopt},  // only spaces may stand inside
        {"+447911123456", "447911123456"},
        {"0049301234567", "49301234567"},
        {"1234567890", "1234567890"},
        {"123456789012345", "123456789012345"},
        {"+123456789012345", "123456789012345"},
        {"1234567890123456", std::nullopt},  // 16 digits
        {"60123456", std::nullopt},          // 8 digits
        {"+42060123456", std::nullopt},      // Czech, one digit short
        {"+4206012345678", std::nullopt},    // Czech, one digit too many
        {"+123456789", std::nullopt},        // international, 9 digits
        {"0601234567", std::nullopt},        // no country code starts with 0
        {"60123456a", std::nullopt},
        {"<601234567", std::nullopt},
        {"601-234-567", std::nullopt},
        {"+", std::nullopt},
        {"00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : kCases) {
        EXPECT_EQ(messaging::GatewayNumber(c.input), c.expected) << "input \"" << c.input << "\"";
    }
}

TEST_F(SandboxGatewayTest, AcceptedSendAnswersIdSendTimeNormalisedRecipientPriceAndCredit) {
    // The decimal 269 and the hexadecimal 10D name the same letter, č, so the send is accepted
    // only if both kinds of character reference parse.
    const Answer first =
        gateway().Send(kKiwi, SendBody("&lt;Ahoj&gt; &amp; &#269;au &#x10D;", "+420 601 234 567"));
    const std::string id = Element(first.body, "id").value_or("");
    EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
    EXPECT_EQ(first.httpStatus, 200);
    EXPECT_EQ(first.delay, milliseconds(0));
    EXPECT_EQ(first.body, std::string(kDeclaration) + "<response><id>" + id +
                              "</id><send_at>20240301100000</send_at><recipient>420601234567"
                              "</recipient><price>1.25</price><credit>98.75</credit></response>");

    // 61 seconds after 10:00:00 gives a send time of 10:01:01, and the second price takes the
    // credit from 98.75 to 97.50.
    now_ += std::chrono::seconds(61);
    const Answer second = gateway().Send(kKiwi, SendBody("Ahoj", "601234567"));
    EXPECT_NE(Element(second.body, "id"), id);
    EXPECT_EQ(Element(second.body, "send_at"), "20240301100101");
    EXPECT_EQ(Element(second.body, "credit"), "97.50");
}

// The first row spends its credit to exactly 0.00, the second stops with 0.50 left because that is
// below the price, and the third is one cent short of a single message.
TEST_F(SandboxGatewayTest, CreditRunsOutPerAccountAndARefusalChargesNothing) {
    const struct {
        const char* credit;
        const char* price;
        std::vector<std::string> creditsAfterAcceptedSends;  // then refused
    } kCases[] = {
        {"2.50", "1.25", {"1.25", "0.00"}},
        {"3.00", "1.25", {"1.75", "0.50"}},
        {"1.24", "1.25", {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string("credit ") + c.credit + ", price " + c.price);
        // Each row needs its own store, otherwise both accounts would start with what the row
        // before left them.
        Use(Settings(c.credit, c.price));
        for (const std::string& expected : c.creditsAfterAcceptedSends) {
            const Answer answer = gateway().Send(kKiwi, SendBody("Ahoj", "601234567"));
            EXPECT_EQ(Element(answer.body, "credit"), expected) << answer.body;
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            const Answer refused = gateway().Send(kKiwi, SendBody("Ahoj", "601234567"));
            EXPECT_FALSE(Element(refused.body, "id")) << refused.body;
            EXPECT_EQ(Utf8FromWindows1250(Element(refused.body, "message").value_or("")),
                      "Nedostatečný kredit.");
        }
        // The other account's credit is its own: its first send fares like kiwi's.
        const Answer other = gateway().Send(kBob, SendBody("Ahoj", "601234567"));
        // Bob has the same starting credit, so his first send must leave the first listed amount.
        // In the 1.24 row the list is empty and front() may not be called; nullopt then stands for
        // a refusal, in which Element finds no credit.
        const std::optional<std::string> expected =
            c.creditsAfterAcceptedSends.empty()
                ? std::nullopt
                : std::optional<std::string>(c.creditsAfterAcceptedSends.front());
        EXPECT_EQ(Element(other.body, "credit"), expected) << other.body;
    }
}

TEST_F(SandboxGatewayTest, EveryRefusalIsAMessageInWindows1250WithoutId) {
    Use(Settings());
    // Kiwi is charged for two messages here and bob for one. Kiwi's send at the end of the test is
    // the third, so 100.00 - 3 x 1.25 = 96.25 is left, provided no refused row charged anything.
    const std::string kiwisMessage = SendAccepted("601234567");
    const std::string bobsMessage = SendAccepted("601234567", kBob);
    const std::string refusedDelivery = SendAccepted("+420600000002");
    Gateway& g = gateway();
    const std::string valid = SendBody("Ahoj", "601234567");

    // The requests are functions so that they run one by one in the loop, under their own trace,
    // and not while the table is built. In the row with a NUL byte the length 5 is passed because
    // a string built from the bare literal would end at its first byte and add nothing.
    const struct {
        const char* what;
        std::function<Answer()> request;
        const char* text;  // UTF-8
    } kCases[] = {
        {"wrong password",
         [&] {
             return g.Send({"kiwi", "kiwI"}, valid);
         },
         "Neplatné přihlašovací údaje."},
        {"password of another account",
         [&] {
             return g.Send({"kiwi", "b0b:x"}, valid);
         },
         "Neplatné přihlašovací údaje."},
        {"unknown login",
         [&] {
             return g.Send({"kiwis", "kiwi"}, valid);
         },
         "Neplatné přihlašovací údaje."},
        {"no login",
         [&] {
             return g.Send({"", ""}, valid);
         },
         "Neplatné přihlašovací údaje."},
        {"empty text", [&] { return g.Send(kKiwi, SendBody("", "601234567")); },
         "Text zprávy je prázdný."},
        {"blank text", [&] { return g.Send(kKiwi, SendBody(" \n ", "601234567")); },
         "Text zprávy je prázdný."},
        {"no text element",
         [&] {
             return g.Send(kKiwi,
                           "<outgoing_message><recipient>601234567</recipient></outgoing_message>");
         },
         "Text zprávy je prázdný."},
        {"letters in recipient", [&] { return g.Send(kKiwi, SendBody("Ahoj", "60123456x")); },
         "Neplatné číslo příjemce."},
        {"escaped < in recipient", [&] { return g.Send(kKiwi, SendBody("Ahoj", "&lt;601234567")); },
         "Neplatné číslo příjemce."},
        {"no recipient element",
         [&] { return g.Send(kKiwi, "<outgoing_message><text>Ahoj</text></outgoing_message>"); },
         "Neplatné číslo příjemce."},
        {"not XML", [&] { return g.Send(kKiwi, "text=Ahoj&recipient=601234567"); },
         "Chybný formát požadavku."},
        {"empty body", [&] { return g.Send(kKiwi, ""); }, "Chybný formát požadavku."},
        {"truncated document", [&] { return g.Send(kKiwi, valid.substr(0, valid.size() - 3)); },
         "Chybný formát požadavku."},
        {"unescaped & in text", [&] { return g.Send(kKiwi, SendBody("a & b", "601234567")); },
         "Chybný formát požadavku."},
        {"undeclared entity in text",
         [&] { return g.Send(kKiwi, SendBody("a&nbsp;b", "601234567")); },
         "Chybný formát požadavku."},
        {"wrong root", [&] { return g.Send(kKiwi, BatchBody("textSMS", "601234567", "Ahoj")); },
         "Chybný formát požadavku."},
        {"content after a NUL byte",
         [&] { return g.Send(kKiwi, valid + std::string("\0<x/>", 5)); },
         "Chybný formát požadavku."},
        {"text after the document", [&] { return g.Send(kKiwi, valid + "junk"); },
         "Chybný formát požadavku."},
        {"a second root element", [&] { return g.Send(kKiwi, valid + valid); },
         "Chybný formát požadavku."},
        {"report, wrong password",
         [&] {
             return g.DeliveryReport({"kiwi", "x"}, "get_delivery_report", kiwisMessage);
         },
         "Neplatné přihlašovací údaje."},
        {"report, unknown act",
         [&] { return g.DeliveryReport(kKiwi, "get_delivery_reports", kiwisMessage); },
         "Neznámá akce."},
        {"report, no act", [&] { return g.DeliveryReport(kKiwi, "", kiwisMessage); },
         "Neznámá akce."},
        {"report, unknown id", [&] { return Report("0123456789ab"); },
         "Zpráva s tímto ID neexistuje."},
        {"report, no id", [&] { return Report(""); }, "Zpráva s tímto ID neexistuje."},
        {"report, another account's message", [&] { return Report(bobsMessage); },
         "Zpráva s tímto ID neexistuje."},
        {"report, refused delivery, at its delivery time",
         [&] {
             // The clock moves when this row runs and stays moved; a millisecond earlier the same
             // report would still be pending and carry an id, which the loop below does not allow.
             now_ = kStart + milliseconds(12000);
             return Report(refusedDelivery);
         },
         "Zpráva nebyla doručena."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const Answer answer = c.request();
        EXPECT_EQ(answer.httpStatus, 200);
        EXPECT_EQ(answer.contentType, "text/xml; charset=windows-1250");
        EXPECT_EQ(answer.body.rfind(kDeclaration, 0), 0u) << answer.body;
        EXPECT_FALSE(Element(answer.body, "id")) << answer.body;
        EXPECT_EQ(Utf8FromWindows1250(Element(answer.body, "message").value_or("")), c.text);
    }
    // None of the refusals charged the account: three sends so far.
    EXPECT_EQ(Element(g.Send(kKiwi, valid).body, "credit"), "96.25");
}

TEST_F(SandboxGatewayTest, ReportTurnsDeliveredOnceTheDelayHasPassed) {
    const std::string id = SendAccepted("601234567");

    // One millisecond before the 12000 ms delay the status is still 2; at exactly 12000 it is 0,
    // so the limit itself counts as delivered.
    now_ = kStart + milliseconds(11999);
    const Answer pending = Report(id);
    EXPECT_EQ(pending.body, std::string(kDeclaration) + "<response><id>" + id +
                                "</id><status>2</status></response>");

    now_ = kStart + milliseconds(12000);
    const std::string delivered = std::string(kDeclaration) + "<response><id>" + id +
                                  "</id><status>0</status><delivery_timestamp>20240301100012"
                                  "</delivery_timestamp></response>";
    EXPECT_EQ(Report(id).body, delivered);

    // The timestamp is the send time plus the delay, 10:00:12, and must not follow the time of the
    // query.
    now_ = kStart + std::chrono::hours(48);
    EXPECT_EQ(Report(id).body, delivered);
}

TEST_F(SandboxGatewayTest, RefusedDeliveryIsPendingUntilItsDeliveryTime) {
    const std::string id = SendAccepted("600000002");
    // This recipient is refused only on delivery, so the send has an id and, up to the last
    // millisecond, a report like that of an ordinary message.
    now_ = kStart + milliseconds(11999);
    EXPECT_EQ(Report(id).body, std::string(kDeclaration) + "<response><id>" + id +
                                   "</id><status>2</status></response>");
    now_ = kStart + milliseconds(12000);
    EXPECT_FALSE(Element(Report(id).body, "id"));
    EXPECT_EQ(Utf8FromWindows1250(Element(Report(id).body, "message").value_or("")),
              "Zpráva nebyla doručena.");
}

TEST_F(SandboxGatewayTest, KeepsTheNewestMessagesAndForgetsTheOldestFirst) {
    Use(Settings(), 3);
    std::vector<std::string> ids;
    // With room for three, the five sends push out ids 0 and 1 and leave 2 to 4. The send at the
    // end is the sixth, so the credit is 100.00 - 6 x 1.25 = 92.50.
    for (int i = 0; i < 5; ++i) {
        ids.push_back(SendAccepted("601234567"));
    }
    const std::string unknown = "Zpráva s tímto ID neexistuje.";
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const Answer report = Report(ids[i]);
        if (i < 2) {
            EXPECT_EQ(Utf8FromWindows1250(Element(report.body, "message").value_or("")), unknown);
            EXPECT_EQ(report.outcome, "refused reason=unknown-id");
        } else {
            EXPECT_EQ(Element(report.body, "id"), ids[i]) << report.body;
        }
    }
    // Forgotten messages stay charged.
    EXPECT_EQ(Element(gateway().Send(kKiwi, SendBody("Ahoj", "601234567")).body, "credit"),
              "92.50");
}

TEST_F(SandboxGatewayTest, MagicRecipientsOfTheSendRequest) {
    // The spelling with 00420 and spaces must still match, so the special numbers are compared
    // after normalising. Even 48 hours, far beyond the delay, leave the status at 2.
    const std::string neverDelivered = SendAccepted("00420 600 000 001");
    now_ += std::chrono::hours(48);
    EXPECT_EQ(Element(Report(neverDelivered).body, "status"), "2");
    EXPECT_FALSE(Element(Report(neverDelivered).body, "delivery_timestamp"));

    // The delay is a value in the answer, equal to slowAnswerDelay in Settings; the test does not
    // wait it out.
    const Answer slow = gateway().Send(kKiwi, SendBody("Ahoj", "600000003"));
    EXPECT_EQ(slow.delay, milliseconds(3000));
    EXPECT_TRUE(Element(slow.body, "id")) << slow.body;

    // No id means nothing was accepted. The final credit follows: two accepted messages and the
    // last send make 100.00 - 3 x 1.25 = 96.25.
    const Answer failure = gateway().Send(kKiwi, SendBody("Ahoj", "+420600000004"));
    EXPECT_EQ(failure.httpStatus, 500);
    EXPECT_FALSE(Element(failure.body, "id"));
    EXPECT_FALSE(failure.body.empty());

    // Charged: the two accepted messages, not the HTTP error.
    EXPECT_EQ(Element(gateway().Send(kKiwi, SendBody("Ahoj", "601234567")).body, "credit"),
              "96.25");
}

TEST_F(SandboxGatewayTest, FaultRuleShapesTheAnswerAndChargesOnlyWhatIsAnswered) {
    using state::FaultKind;
    const struct {
        FaultKind kind;
        Answer::Form form;
        int httpStatus;
        const char* bodyStart;  // "" : no body
        bool charged;
    } kCases[] = {
        {FaultKind::Http500, Answer::Form::Reply, 500, "Vnit", false},
        {FaultKind::Refuse, Answer::Form::Reply, 200, kDeclaration, false},
        {FaultKind::Drop, Answer::Form::Drop, 200, "", false},
        {FaultKind::Reset, Answer::Form::Reset, 200, "", false},
        {FaultKind::Stall, Answer::Form::Stall, 200, kDeclaration, false},
        {FaultKind::Garbage, Answer::Form::Reply, 200, "Service", false},
        {FaultKind::Slow, Answer::Form::Reply, 200, kDeclaration, true},
    };
    // In cents: 10000 is 100.00 and a charge of 125 is 1.25. Only the slow row charges, so the
    // expected credit stays 10000 for six rows and ends at 9875.
    Cents credit = 10000;
    for (const auto& c : kCases) {
        SCOPED_TRACE(state::FaultKindName(c.kind));
        // The rule is for a single request of kiwi's with a delay of 700 ms, which must show up in
        // the answer whatever the kind. It has used itself up after the send, so the rows do not
        // affect one another.
        faults_.Set({c.kind, 1, 100, std::string("kiwi"), milliseconds(700)});
        const Answer answer = gateway().Send(kKiwi, SendBody("Ahoj", "601234567"));
        EXPECT_EQ(answer.form, c.form);
        EXPECT_EQ(answer.httpStatus, c.httpStatus);
        EXPECT_EQ(answer.body.rfind(c.bodyStart, 0), 0u) << answer.body;
        EXPECT_EQ(answer.delay, milliseconds(700));
        EXPECT_EQ(Element(answer.body, "id").has_value(), c.charged) << answer.body;
        credit -= c.charged ? 125 : 0;
        // kiwi is the first account in the list of Settings, hence index 0. The credit is read
        // from the store because an answer such as a drop has none to read.
        EXPECT_EQ(store_->Accounts()[0].credit, credit);
        EXPECT_FALSE(faults_.Get()) << "a count of 1 clears itself";
    }
    // Without a count the rule outlives the first request, and without a login it also covers the
    // batch, which carries no sign-in; there the refusal appears as status 500 in the body.
    faults_.Set({FaultKind::Refuse, std::nullopt, 100, std::nullopt, {}});
    EXPECT_EQ(Element(Report("0123456789ab").body, "message").has_value(), true);
    EXPECT_EQ(
        Element(gateway().DirectBatch(BatchBody("textSMS", "601234567", "Ahoj")).body, "status"),
        "500");
}

// HTTP stays 200 in each row, and the result stands in the status element. A batch that is
// malformed or names no usable recipient gives 400, while a well-formed one to the special
// recipient ending in 5 gives 500.
TEST(SandboxDirectBatchTest, AnswersStatus200For400Or500) {
    state::Store store(state::StoreSettings{});
    state::FaultSwitch faults;
    Gateway gateway(Settings(), store, faults);
    const struct {
        const char* what;
        std::string body;
        int status;
        const char* message;  // UTF-8
    } kCases[] = {
        {"accepted", BatchBody("textSMS", "601234567", "Ahoj"), 200, "Zpráva přijata."},
        {"international", BatchBody("textSMS", "+447911123456", "Ahoj &amp; nazdar"), 200,
         "Zpráva přijata."},
        {"not XML", "request=textSMS", 400, "Neplatný požadavek."},
        {"truncated", BatchBody("textSMS", "601234567", "Ahoj").substr(0, 60), 400,
         "Neplatný požadavek."},
        {"wrong root", SendBody("Ahoj", "601234567"), 400, "Neplatný požadavek."},
        {"other request", BatchBody("binarySMS", "601234567", "Ahoj"), 400, "Neplatný požadavek."},
        {"no recipient", BatchBody("textSMS", "", "Ahoj"), 400, "Neplatný požadavek."},
        {"invalid recipient", BatchBody("textSMS", "&lt;60123", "Ahoj"), 400,
         "Neplatný požadavek."},
        {"empty content", BatchBody("textSMS", "601234567", ""), 400, "Neplatný požadavek."},
        {"temporary problem", BatchBody("textSMS", "+420 600 000 005", "Ahoj"), 500,
         "Dočasná chyba, opakujte požadavek později."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const Answer answer = gateway.DirectBatch(c.body);
        EXPECT_EQ(answer.httpStatus, 200);
        EXPECT_EQ(answer.body.rfind(kDeclaration, 0), 0u) << answer.body;
        EXPECT_EQ(Element(answer.body, "status"), std::to_string(c.status)) << answer.body;
        EXPECT_EQ(Utf8FromWindows1250(Element(answer.body, "message").value_or("")), c.message);
    }
}

TEST(SandboxConcurrencyTest, ParallelSendsChargeEachAcceptedMessageExactlyOnce) {
    constexpr int kClients = 16;
    constexpr int kRequestsEach = 200;
    // Credit for 3000 of the 3200 messages.
    state::Store store(state::StoreSettings{});
    state::FaultSwitch faults;
    // The credit check and the charge must act as one step: if two threads could both see the last
    // 1.25, more than 3000 sends would be accepted.
    Gateway gateway(Settings("3750.00", "1.25"), store, faults);
    // Each thread writes only to the elements at its own index, and the outer vectors keep their
    // size, so the counters need no lock.
    std::vector<std::vector<std::string>> ids(kClients);
    std::vector<int> refusals(kClients, 0);
    std::vector<std::thread> clients;
    for (int client = 0; client < kClients; ++client) {
        clients.emplace_back([&, client] {
            for (int i = 0; i < kRequestsEach; ++i) {
                const Answer answer = gateway.Send(kKiwi, SendBody("Ahoj", "601234567"));
                if (const auto id = Element(answer.body, "id")) {
                    ids[client].push_back(*id);
                } else {
                    ++refusals[client];
                }
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    std::set<std::string> unique;
    int accepted = 0;
    int refused = 0;
    for (int client = 0; client < kClients; ++client) {
        // The set drops duplicates, so a size of 3000 equal to the accepted count proves that no
        // id was given out twice.
        unique.insert(ids[client].begin(), ids[client].end());
        accepted += static_cast<int>(ids[client].size());
        refused += refusals[client];
    }
    EXPECT_EQ(accepted, 3000);
    EXPECT_EQ(refused, 200);
    EXPECT_EQ(unique.size(), 3000u);
    EXPECT_EQ(Element(gateway.DeliveryReport(kKiwi, "get_delivery_report", *unique.begin()).body,
                      "status"),
              "2");
}

TEST(SandboxAccountsTest, FindsOnlyTheExactPairsOfTheList) {
    // An entry splits at its first colon, so bob's password is b0b:x, and the last entry is an
    // account with an empty password. Find gives the position in the list and compares both parts
    // whole: a different case, a trailing space or a shortened password finds nothing.
    const Accounts accounts = Accounts::Parse("kiwi:kiwi,bob:b0b:x,eve:");
    EXPECT_EQ(accounts.Find("kiwi", "kiwi"), 0u);
    EXPECT_EQ(accounts.Find("bob", "b0b:x"), 1u);
    EXPECT_EQ(accounts.Find("eve", ""), 2u);
    EXPECT_FALSE(accounts.Find("bob", "b0b"));
    EXPECT_FALSE(accounts.Find("kiwi", "b0b:x"));
    EXPECT_FALSE(accounts.Find("Kiwi", "kiwi"));
    EXPECT_FALSE(accounts.Find("kiwi", "kiwi "));
    EXPECT_FALSE(accounts.Find("", ""));
}

TEST(SandboxAccountsTest, RefusesUnusableListsWithoutQuotingThem) {
    // In turn: an empty list, no colon, an empty login, an empty last entry, an empty entry in the
    // middle and a login given twice.
    for (const char* list : {"", "s3cr3t", ":s3cr3t", "kiwi:s3cr3t,", "kiwi:s3cr3t,,bob:b",
                             "kiwi:s3cr3t,kiwi:other"}) {
        SCOPED_TRACE(list);
        try {
            Accounts::Parse(list);
            ADD_FAILURE() << "accepted";
        } catch (const AccountsError& error) {
            // An entry without a colon may be a bare password, so the message may not quote even
            // an entry that could not be split.
            EXPECT_EQ(std::string(error.what()).find("s3cr3t"), std::string::npos) << error.what();
            EXPECT_EQ(std::string(error.what()).find("kiwi"), std::string::npos) << error.what();
        }
    }
}

TEST(SandboxRequestLogTest, LineHasTimeMethodPathStatusOutcomeAndCannotBeSplit) {
    const TimePoint time = kStart + milliseconds(250);
    EXPECT_EQ(RequestLogLine(time, "POST", "/apixml30/receiver", 200, "accepted id=0123456789ab"),
              "2024-03-01T10:00:00.250Z POST /apixml30/receiver 200 accepted id=0123456789ab\n");
    // Spaces separate the fields, so in the path CR, LF, DEL and spaces become question marks: the
    // crafted path stays one field on one line. The outcome comes last and keeps its spaces.
    EXPECT_EQ(RequestLogLine(time, "POST", "/a\r\n2024 GET /x 200 ok\x7F", 404, "-"),
              "2024-03-01T10:00:00.250Z POST /a??2024?GET?/x?200?ok? 404 -\n");
    // A status of 0 means no answer was sent and is printed as a dash.
    EXPECT_EQ(RequestLogLine(time, "POST", "/apixml30/receiver", 0, "dropped"),
              "2024-03-01T10:00:00.250Z POST /apixml30/receiver - dropped\n");
}

}  // namespace
}  // namespace kalvex::sandbox
