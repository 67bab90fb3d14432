// The text helpers: message text for a request body, values out of an answer,
// the display form of times, and the rendering of transport codes.
#include <gtest/gtest.h>
#include <iconv.h>

#include <string>

#include "communicator.h"
#include "result_codes.h"

namespace kalvex {
namespace {

// Checks static text helpers of Communicator and the free function RenderTransportError by
// comparing returned strings, so no Communicator object or connection is needed. Three helpers are
// table-driven: a row struct feeds an empty parameterized fixture, whose single TEST_P body runs
// once per row, so a new case is just a new row. The row's name becomes part of the test's name,
// so it must be unique within its table and use only letters, digits or underscores. Streaming a
// row prints just that name, which keeps raw Windows-1250 bytes out of the test listing. A
// separate loop checks PrepareText against iconv for the upper half of the code page.
struct TextCase {
    const char* name;
    std::string input;
    std::string expected;
    friend std::ostream& operator<<(std::ostream& out, const TextCase& c) { return out << c.name; }
};

class PrepareTextTest : public testing::TestWithParam<TextCase> {};

TEST_P(PrepareTextTest, GivesAsciiWithEntities) {
    EXPECT_EQ(Communicator::PrepareText(GetParam().input), GetParam().expected);
}

// Input is Windows-1250, one byte per character. An ampersand is escaped even where it already
// starts an entity, so preparing a text twice changes it again. The control-character row gives an
// explicit length and appends its zero byte separately, because a string built from a plain
// literal would stop at the first zero.
INSTANTIATE_TEST_SUITE_P(
    Cases, PrepareTextTest,
    testing::Values(TextCase{"Empty", "", ""},
                    TextCase{"CzechLettersInTableOrder",
                             "\xE1\xE9\xEC\xED\xFD\xF3\xFA\xF9\xC1\xC9\xCC\xCD\xDD\xD3\xDA\xD9"
                             "\x9E\x9A\xE8\xF8\xEF\x9D\xF2\x8E\x8A\xC8\xD8\xCF\x8D\xD2",
                             "aeeiyouuAEEIYOUUzscrdtnZSCRDTN"},
                    TextCase{"FiveSpecialCharacters", "&<>\"'", "&amp;&lt;&gt;&quot;&apos;"},
                    TextCase{"EntityEscapedAgain", "&amp;", "&amp;amp;"},
                    TextCase{"SentenceWithMarkup",
                             "P\xF8\xEDli\x9A \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2 <b>&",
                             "Prilis zlutoucky kun &lt;b&gt;&amp;"},
                    TextCase{"LineBreaksAndTabKept", "a\tb\nc\r\nd", "a\tb\nc\r\nd"},
                    TextCase{"OtherLettersAsCharacterReferences", "\xE4\xBE\xF4\xF6\xB3\xDF\x80",
                             "&#228;&#318;&#244;&#246;&#322;&#223;&#8364;"},
                    TextCase{"UnassignedBytesAsQuestionMarks", "\x81\x83\x88\x90\x98", "?????"},
                    TextCase{"ControlCharactersAsQuestionMarks",
                             std::string("a\x01\x1F\x7F", 4) + std::string(1, '\0') + "b",
                             "a????b"}),
    [](const auto& info) { return info.param.name; });

// Every byte above 0x7F that is not a Czech letter becomes the character
// reference that the system's own Windows-1250 converter gives for it.
TEST(PrepareText, CharacterReferencesMatchTheSystemConverter) {
    // UTF-32LE fixes the byte order and writes no byte order mark, so each converted character is
    // exactly four bytes.
    iconv_t converter = iconv_open("UTF-32LE", "CP1250");
    ASSERT_NE(converter, reinterpret_cast<iconv_t>(-1));
    // The counter is an int because an eight-bit one could never exceed 0xFF and end the loop.
    for (int byte = 0x80; byte <= 0xFF; ++byte) {
        const std::string prepared =
            Communicator::PrepareText(std::string(1, static_cast<char>(byte)));
        // A lone question mark is not skipped: it must still be matched against a byte that the
        // converter rejects.
        if (prepared.size() == 1 && prepared != "?") {
            continue;  // a Czech letter, transliterated
        }
        char in = static_cast<char>(byte);
        char* inPtr = &in;
        std::size_t inLeft = 1;
        unsigned char out[4] = {};
        char* outPtr = reinterpret_cast<char*>(out);
        std::size_t outLeft = sizeof out;
        // Puts the converter back in its initial state, so a byte it rejected cannot affect the
        // next one.
        iconv(converter, nullptr, nullptr, nullptr, nullptr);
        const bool assigned =
            iconv(converter, &inPtr, &inLeft, &outPtr, &outLeft) != static_cast<std::size_t>(-1);
        // Joins the bytes lowest first: 0x80 converts to AC 20 00 00, which gives 0x20AC, or 8364,
        // and so "&#8364;".
        const unsigned codePoint = out[0] | out[1] << 8 | out[2] << 16 | out[3] << 24;
        const std::string expected = assigned ? "&#" + std::to_string(codePoint) + ";" : "?";
        EXPECT_EQ(prepared, expected) << "byte 0x" << std::hex << byte;
    }
    iconv_close(converter);
}

// An empty expected value covers both an absent element and an empty one; the result does not tell
// them apart.
struct XmlValueCase {
    const char* name;
    std::string answer;
    std::string element;
    std::string expected;
    friend std::ostream& operator<<(std::ostream& out, const XmlValueCase& c) {
        return out << c.name;
    }
};

class GetXmlValueTest : public testing::TestWithParam<XmlValueCase> {};

TEST_P(GetXmlValueTest, FindsTheFirstPlainElement) {
    EXPECT_EQ(Communicator::GetXmlValue(GetParam().answer, GetParam().element),
              GetParam().expected);
}

// The opening tag must match exactly, closing bracket included, so "<ids>" and a tag with an
// attribute are passed over. The value ends at the first closing tag after it, which is why the
// nested row yields "<a>x".
INSTANTIATE_TEST_SUITE_P(
    Cases, GetXmlValueTest,
    testing::Values(
        XmlValueCase{"TrimsAllWhiteSpace", "<r><id> \t\n\v\f 12345678 \r\n</id></r>", "id",
                     "12345678"},
        XmlValueCase{"KeepsInnerSpaces", "<message> a b  c </message>", "message", "a b  c"},
        XmlValueCase{"Missing", "<r><x>1</x></r>", "id", ""},
        XmlValueCase{"OnlyOpeningTag", "<id>12345678", "id", ""},
        XmlValueCase{"Empty", "<id></id>", "id", ""},
        XmlValueCase{"OnlyWhiteSpace", "<id> \n </id>", "id", ""},
        XmlValueCase{"WithAttribute", "<id x=\"1\">12345678</id>", "id", ""},
        XmlValueCase{"OtherLetterCase", "<ID>12345678</ID>", "id", ""},
        XmlValueCase{"FirstOfTwo", "<id>first</id><id>second</id>", "id", "first"},
        XmlValueCase{"EntityNotDecoded", "<message>a &amp; b</message>", "message", "a &amp; b"},
        XmlValueCase{"NestedSameName", "<a><a>x</a></a>", "a", "<a>x"},
        XmlValueCase{"ClosingTagBeforeOpening", "</id>x<id>y", "id", ""},
        XmlValueCase{"AnyDepth", "<a><b><status>0</status></b></a>", "status", "0"},
        XmlValueCase{"PrefixOfLongerName", "<ids>1</ids><id>2</id>", "id", "2"}),
    [](const auto& info) { return info.param.name; });

struct StampCase {
    const char* name;
    std::string stamp;
    std::string expected;
    friend std::ostream& operator<<(std::ostream& out, const StampCase& c) { return out << c.name; }
};

class FormatTimestampTest : public testing::TestWithParam<StampCase> {};

TEST_P(FormatTimestampTest, ShowsDayMonthYearTime) {
    EXPECT_EQ(Communicator::FormatTimestamp(GetParam().stamp), GetParam().expected);
}

// Fields are cut by position (4, 2, 2, 2, 2, 2) without checking for digits, and missing ones stay
// empty while the separators remain. Day, month and hour lose one leading zero: "00" gives "0",
// but the cut-off month "0" gives nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, FormatTimestampTest,
    testing::Values(StampCase{"EndOfYear", "20131231235959", "31.12.2013 23:59:59"},
                    StampCase{"Midnight", "20130101000000", "1.1.2013 0:00:00"},
                    StampCase{"LeadingZeros", "20130405090807", "5.4.2013 9:08:07"},
                    StampCase{"Empty", "", ".. ::"},
                    StampCase{"YearAndMonth", "201304", ".4.2013 ::"},
                    StampCase{"LongerThanFourteen", "2013040509080799", "5.4.2013 9:08:07"},
                    StampCase{"MonthOnlyZero", "20130", "..2013 ::"},
                    StampCase{"NotDigits", "abcdefghijklmn", "gh.ef.abcd ij:kl:mn"}),
    [](const auto& info) { return info.param.name; });

// 200 itself still gets the communication wording, as do negative codes; 201 is the first reported
// as an HTTP status.
TEST(RenderTransportError, SplitsAtTwoHundred) {
    EXPECT_EQ(RenderTransportError(3), "nastala chyba komunikace 3.");
    EXPECT_EQ(RenderTransportError(200), "nastala chyba komunikace 200.");
    EXPECT_EQ(RenderTransportError(201), "nastala http chyba 201.");
    EXPECT_EQ(RenderTransportError(404), "nastala http chyba 404.");
    EXPECT_EQ(RenderTransportError(-1), "nastala chyba komunikace -1.");
}

}  // namespace
}  // namespace kalvex
