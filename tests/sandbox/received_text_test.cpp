// What the inbox makes of a send request's text and of the fault rule.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "state/fault_rule.h"
#include "state/received_text.h"

namespace kalvex::sandbox::state {
namespace {

// Feeds hand-made send requests to ReadReceivedText and compares the decoded text, the text as
// received, the recipient and the warnings with a table; broken input must still give valid UTF-8.
// A last test drives a FaultSwitch through counting down, matching by account, probability and
// clearing. Body writes the encoding into the XML declaration only and leaves the bytes of the
// text alone, so a row can declare one encoding and carry another.
std::string Body(const std::string& encoding, const std::string& text) {
    return "<?xml version=\"1.0\" encoding=\"" + encoding + "\"?><outgoing_message><text>" + text +
           "</text><recipient> +420 601 234 567 </recipient></outgoing_message>";
}

TEST(InboxReceivedTextTest, DecodesTheTextToUtf8AndWarnsOfIntegratorsMistakes) {
    // A hex escape in a C++ literal swallows every hex digit after it, so a letter from a to f
    // must not directly follow one; here l, o and k end the escapes.
    const std::string kZlutoucky = "\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD";  // UTF-8
    const struct {
        const char* what;
        std::string body;
        std::string contentType;
        std::string text;
        std::string receivedText;
        std::vector<std::string> warnings;  // the start of each warning
    } kCases[] = {
        {"character references, as the library sends",
         Body("UTF-8", "&#382;lu&#357;ou&#269;k&#253; &amp; &lt;"),
         "text/xml",
         kZlutoucky + " & <",
         "&#382;lu&#357;ou&#269;k&#253; &amp; &lt;",
         {}},
        {"raw UTF-8",
         Body("UTF-8", kZlutoucky),
         "text/xml; charset=utf-8",
         kZlutoucky,
         kZlutoucky,
         {"the text holds raw bytes"}},
        {"raw Windows-1250 as declared",
         Body("windows-1250", "\x9Elu\x9Dou\xE8k\xFD"),
         "text/xml",
         kZlutoucky,
         kZlutoucky,
         {"the text holds raw bytes"}},
        {"Windows-1250 declared as UTF-8",
         Body("UTF-8", "\x9Elu\x9Dou\xE8k\xFD"),
         "text/xml",
         "\xEF\xBF\xBDlu\xEF\xBF\xBDou\xEF\xBF\xBDk\xEF\xBF\xBD",
         "\xEF\xBF\xBDlu\xEF\xBF\xBDou\xEF\xBF\xBDk\xEF\xBF\xBD",
         {"the body is not valid utf-8", "the text holds raw bytes"}},
        {"form content type",
         Body("UTF-8", "Ahoj"),
         "application/x-www-form-urlencoded",
         "Ahoj",
         "Ahoj",
         {"content type is \"application/x-www-form-urlencoded\""}},
        {"no content type", Body("UTF-8", "Ahoj"), "", "Ahoj", "Ahoj", {"content type is missing"}},
        {"unknown encoding",
         Body("x-klingon", "Ahoj"),
         "text/xml",
         "Ahoj",
         "Ahoj",
         {"the declared encoding \"x-klingon\" is not known"}},
        {"markup inside the text",
         Body("UTF-8", "Ahoj <b>tu&#269;n&#283;</b> konec"),
         "text/xml",
         "Ahoj ",
         "Ahoj <b>tu&#269;n&#283;</b> konec",
         {"the text element holds markup (<b>)"}},
        {"CDATA kept as received",
         Body("UTF-8", "<![CDATA[a < b]]>"),
         "text/xml",
         "a < b",
         "<![CDATA[a < b]]>",
         {}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        const ReceivedText received = ReadReceivedText(c.body, c.contentType);
        EXPECT_EQ(received.text, c.text);
        EXPECT_EQ(received.receivedText, c.receivedText);
        // The recipient comes back with the spaces that Body puts around it.
        EXPECT_EQ(received.recipient, " +420 601 234 567 ");
        // This stops the case on a wrong count, because the loop below indexes received.warnings
        // by the expected size.
        ASSERT_EQ(received.warnings.size(), c.warnings.size());
        for (std::size_t i = 0; i < c.warnings.size(); ++i) {
            // rfind with position 0 can match only at the very start, so this is a prefix test.
            EXPECT_EQ(received.warnings[i].rfind(c.warnings[i], 0), 0u) << received.warnings[i];
        }
    }
}

TEST(InboxReceivedTextTest, AnyBytesGiveValidUtf8) {
    // FF and FE never occur in UTF-8, C0 80 is an overlong form, and ED A0 80 as well as &#xD800;
    // stand for a surrogate; the other bodies break off inside a tag or the declaration, or are
    // empty.
    for (const std::string& body : {std::string("\xFF\xFE<text>\xC0\x80\xED\xA0\x80</text>"),
                                    std::string("<text>&#xD800;</text>"), std::string("<text"),
                                    std::string(""), std::string("<?xml encoding=\"")}) {
        const ReceivedText received = ReadReceivedText(body, "text/xml");
        // ValidUtf8 leaving the string unchanged is the sign that it was valid already.
        EXPECT_EQ(ValidUtf8(received.text), received.text);
        EXPECT_EQ(ValidUtf8(received.receivedText), received.receivedText);
    }
}

TEST(InboxFaultRuleTest, CountsDownPerMatchingRequestAndClearsItself) {
    FaultSwitch faults;
    EXPECT_FALSE(faults.Take("kiwi"));
    faults.Set({FaultKind::Drop, 2, 100, std::string("kiwi"), {}});
    // Neither refused request may use up the count: it is still 2 here, and the first match below
    // brings it to 1.
    EXPECT_FALSE(faults.Take("bob")) << "another account";
    EXPECT_FALSE(faults.Take("")) << "a request without a login";
    ASSERT_TRUE(faults.Take("kiwi"));
    EXPECT_EQ(faults.Get()->count, 1);
    // The last counted request still gets its rule, although the switch is empty right after it.
    EXPECT_EQ(faults.Take("kiwi")->kind, FaultKind::Drop);
    EXPECT_FALSE(faults.Get());
    EXPECT_FALSE(faults.Take("kiwi"));

    faults.Set({FaultKind::Reset, std::nullopt, 0, std::nullopt, {}});
    for (int i = 0; i < 100; ++i) {
        ASSERT_FALSE(faults.Take("kiwi")) << "probability 0";
    }
    faults.Set({FaultKind::Slow, std::nullopt, 100, std::nullopt, {}});
    // With no count and no account in the rule, repeated requests without a login keep matching
    // until Clear().
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(faults.Take(""));
    }
    faults.Clear();
    EXPECT_FALSE(faults.Take(""));
}

}  // namespace
}  // namespace kalvex::sandbox::state
