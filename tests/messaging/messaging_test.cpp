// The rules every sending program shares, as tables: the gateway setting,
// the recipient, the text as the gateway reads it, what a library result
// means, which gateway refusals are about the account, the SMS length, the
// password's forms and which files may hold it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "gateway/gateway_texts.h"
#include "gateway_refusal.h"
#include "gateway_setting.h"
#include "gateway_text.h"
#include "gateway_texts.h"
#include "outcome.h"
#include "password_mask.h"
#include "recipient.h"
#include "result_codes.h"
#include "scratch_directory.h"
#include "secret_file.h"
#include "sms_length.h"

namespace kalvex::messaging {
namespace {

// Each rule is checked by a table of literal inputs with written-out expectations, and a loop that
// prints the input of a failing row, so a new case is usually just one more row. The two outcome
// tests get their library results from WithError, which sets the error and status and leaves the
// rest of SmsInfo at its defaults. The password file test works on real files in a scratch
// directory, while the mode and owner rules are given plain numbers. No test depends on another
// having run.
SmsInfo WithError(const std::string& error, const std::string& status = "") {
    SmsInfo info;
    info.error = error;
    info.status = status;
    return info;
}

// The result code alone does not decide. A failed send is kNotSent while nothing has gone out, but
// kUnknown once the sent flag is set, since the gateway may have had the message. Among HTTP
// codes, 503, 429 and 408 count as not sent, while 500, 502 and 404 leave it open.
TEST(Outcome, Sends) {
    // The kGatewaySays prefix marks the gateway's own words. With the same kRefused code, this
    // text gives kRefused and kNoGatewayAnswer gives kUnknown.
    const std::string refusal = std::string(texts::kGatewaySays) + "bad login";
    struct Case {
        std::int32_t code;
        bool sent;
        std::string error;
        SendOutcome outcome;
        // Zero unless the code is itself an HTTP status, so 503 comes back as 503 but kRefused as
        // 0.
        int httpStatus;
    } cases[] = {
        {kOk, true, "", SendOutcome::kAccepted, 0},
        {kRefused, true, refusal, SendOutcome::kRefused, 0},
        // A 200 body that is not the gateway's document, or an empty one.
        {kRefused, true, texts::kNoGatewayAnswer, SendOutcome::kUnknown, 0},
        {503, true, "", SendOutcome::kNotSent, 503},
        {429, true, "", SendOutcome::kNotSent, 429},
        {408, true, "", SendOutcome::kNotSent, 408},
        {500, true, "", SendOutcome::kUnknown, 500},
        {502, true, "", SendOutcome::kUnknown, 502},
        {404, true, "", SendOutcome::kUnknown, 404},
        {kNoConnection, false, "", SendOutcome::kNotSent, 0},
        {kSendFailed, false, "", SendOutcome::kNotSent, 0},
        {kSendFailed, true, "", SendOutcome::kUnknown, 0},
        {kNoStatus, true, "", SendOutcome::kUnknown, 0},
        {kReadFailed, true, "", SendOutcome::kUnknown, 0},
        {kInternalError, false, "", SendOutcome::kNotSent, 0},
    };
    for (const Case& c : cases) {
        const SendVerdict verdict = ClassifySend(c.code, c.sent, WithError(c.error));
        EXPECT_EQ(verdict.outcome, c.outcome) << c.code << " " << c.sent;
        EXPECT_EQ(verdict.httpStatus, c.httpStatus) << c.code;
    }
}

// With kOk the status and the error are read together: "?" with no error is kNotFinal, yet "?"
// with kNoGatewayAnswer is kQueryFailed. HTTP codes are not split here as they are for sends: 503
// and 401 both give kHttpError.
TEST(Outcome, DeliveryQueries) {
    const std::string refusal = std::string(texts::kGatewaySays) + "unknown id";
    struct Case {
        std::int32_t code;
        std::string status;
        std::string error;
        ReportOutcome outcome;
    } cases[] = {
        {kOk, "1", "", ReportOutcome::kDelivered},
        {kOk, "?", "", ReportOutcome::kNotFinal},
        {kOk, "-", refusal, ReportOutcome::kRefused},
        {kOk, "?", texts::kNoGatewayAnswer, ReportOutcome::kQueryFailed},
        {kSendFailed, "", "x", ReportOutcome::kQueryFailed},
        {kReadFailed, "", "x", ReportOutcome::kQueryFailed},
        {503, "", "x", ReportOutcome::kHttpError},
        {401, "", "x", ReportOutcome::kHttpError},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ClassifyReport(c.code, WithError(c.error, c.status)).outcome, c.outcome)
            << c.code << " " << c.status;
    }
    // The table compares outcomes only, so the HTTP number is checked here, with a record whose
    // error and status were never set.
    EXPECT_EQ(ClassifyReport(401, SmsInfo()).httpStatus, 401);
}

// Each refusal text the sandbox answers with, as the library hands it on.
TEST(GatewayRefusal, SandboxTextsByWhatTheyAreAbout) {
    namespace gateway = sandbox::texts;
    const struct {
        const char* text;
        GatewayRefusal refusal;
        // True for credit and login only; those two rows are also the ones with a reason word. The
        // others expect an empty string, and a null pointer would fail EXPECT_STREQ.
        bool account;
        const char* reason;
    } kCases[] = {
        {gateway::kNoCredit, GatewayRefusal::kNoCredit, true, "no_credit"},
        {gateway::kBadCredentials, GatewayRefusal::kBadLogin, true, "bad_login"},
        {gateway::kBadRecipient, GatewayRefusal::kBadRecipient, false, ""},
        {gateway::kEmptyText, GatewayRefusal::kEmptyText, false, ""},
        {gateway::kMalformedRequest, GatewayRefusal::kMalformed, false, ""},
        {gateway::kUnknownId, GatewayRefusal::kUnknownId, false, ""},
        {gateway::kNotDelivered, GatewayRefusal::kNotDelivered, false, ""},
        {"Something new.", GatewayRefusal::kOther, false, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        // The prefix is put in front as the library does it, so ReadRefusal has to look past it to
        // find the known text.
        const GatewayRefusal refusal = ReadRefusal(std::string(texts::kGatewaySays) + c.text);
        EXPECT_EQ(refusal, c.refusal);
        EXPECT_EQ(AboutTheAccount(refusal), c.account);
        EXPECT_STREQ(AccountReason(refusal), c.reason);
    }
    // A text is read whole: one that only begins like a known one is not it.
    EXPECT_EQ(ReadRefusal(std::string(gateway::kNoCredit) + " x"), GatewayRefusal::kOther);
    EXPECT_EQ(ReadRefusal(""), GatewayRefusal::kOther);
}

// A seven-bit text holds 160 units in one part but 153 in each of several: 306 = 2 * 153 makes two
// parts, 307 three. Any other text holds 70, or 67 when split: 134 = 2 * 67 makes two, 135 three.
// An empty text has no parts.
TEST(SmsLength, StandardCount) {
    struct Case {
        std::string text;
        // Units are septets for a seven-bit text and UTF-16 units otherwise, so they can exceed
        // the characters: 80 braces are 80 characters but 160 units, as each takes an escape pair.
        std::size_t characters, units, parts;
        // One character outside the alphabet changes the whole text: 70 letters and a c with caron
        // are 71 units in two parts, where 71 plain letters would fit into one. The backtick shows
        // that being ASCII is not enough.
        bool sevenBit;
    } cases[] = {
        {"", 0, 0, 0, true},
        {std::string(160, 'a'), 160, 160, 1, true},
        {std::string(161, 'a'), 161, 161, 2, true},
        {std::string(306, 'a'), 306, 306, 2, true},
        {std::string(307, 'a'), 307, 307, 3, true},
        {std::string(80, '{'), 80, 160, 1, true},
        {std::string(81, '['), 81, 162, 2, true},
        // 152 septets, then a pair that does not fit into the first part.
        {std::string(152, 'a') + "~" + std::string(10, 'a'), 163, 164, 2, true},
        {"\xE2\x82\xAC", 1, 2, 1, true},                 // the euro sign counts two
        {"\xC3\xA4\xC3\xA9\xCE\xA9 @$", 6, 6, 1, true},  // a, e with marks and omega are in it
        {"`", 1, 1, 1, false},
        {std::string(70, 'a') + "", 70, 70, 1, true},
        {std::string(69, 'a') + "\xC4\x8D", 70, 70, 1, false},  // c with caron
        {std::string(70, 'a') + "\xC4\x8D", 71, 71, 2, false},
        {std::string(133, 'a') + "\xC4\x8D", 134, 134, 2, false},
        {std::string(134, 'a') + "\xC4\x8D", 135, 135, 3, false},
        {"\xF0\x9F\x98\x80", 1, 2, 1, false},  // beyond the BMP: two UTF-16 units
    };
    for (const Case& c : cases) {
        const SmsLength length = CountSmsLength(c.text);
        EXPECT_EQ(length.characters, c.characters) << c.text;
        EXPECT_EQ(length.units, c.units) << c.text;
        EXPECT_EQ(length.parts, c.parts) << c.text;
        EXPECT_EQ(length.sevenBit, c.sevenBit) << c.text;
    }
}

// A match counts only when no letter, digit or underscore touches it: in "id a12b12c12d12 stav
// 12." just the last 12 is masked. An empty password must mask nothing, although an empty string
// is found at every position.
TEST(PasswordMask, EveryFormStandingAlone) {
    struct Case {
        std::string password, text, shown;
    } cases[] = {
        {"p@ss&w", "bad password p@ss&w.", "bad password ***."},
        {"p@ss&w", "<message>bad p@ss&amp;w</message>", "<message>bad ***</message>"},
        {"p@ss&w", "login?password=p%40ss%26w&x", "login?password=***&x"},
        {"p@ss&w", "password=p%40ss%26w", "password=***"},
        {"p@ss w", "password=p%40ss+w", "password=***"},
        {"p@ss&w", "password=p%40ss%26w, lower p%40ss%26w", "password=***, lower ***"},
        // UTF-8 as given, quoted in Windows-1250, and percent-encoded in both.
        {"\xC5\xA1\x65", "heslo \x9A\x65 ne", "heslo *** ne"},
        {"\xC5\xA1\x65", "heslo %C5%A1e / %9Ae", "heslo *** / ***"},
        // Windows-1250 as given, quoted in UTF-8.
        {"\x9A\x65", "heslo \xC5\xA1\x65!", "heslo ***!"},
        // Never inside a longer word.
        {"e", "heslo e chybne", "heslo *** chybne"},
        {"12", "id a12b12c12d12 stav 12.", "id a12b12c12d12 stav ***."},
        {"abc", "abcd xabc abc_ abc", "abcd xabc abc_ ***"},
        {"", "nothing to hide", "nothing to hide"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(PasswordMask(c.password).Apply(c.text), c.shown) << c.password << " | " << c.text;
    }
}

// Group read is allowed, but group write or any access for others is not. The owner must be the
// reading user or root: 0600 owned by 4242 is refused for its owner alone, hence chown and not
// chmod.
TEST(SecretFile, ModeAndOwner) {
    // The reader's uid is passed in, so the rows give the same result whoever runs the tests.
    const uid_t me = 1000;
    struct Case {
        mode_t mode;
        uid_t owner;
        bool allowed;
        const char* command;
    } cases[] = {
        {0600, me, true, ""},
        {0640, me, true, ""},
        {0640, 0, true, ""},
        {0400, 0, true, ""},
        {0644, me, false, "chmod g-w,o-rwx /etc/kalvex/sms.conf"},
        {0660, 0, false, "chmod g-w,o-rwx /etc/kalvex/sms.conf"},
        {0602, me, false, "chmod g-w,o-rwx /etc/kalvex/sms.conf"},
        {0600, 4242, false, "chown "},
    };
    for (const Case& c : cases) {
        const std::string refusal = SecretFileRefusal("/etc/kalvex/sms.conf", c.mode, c.owner, me);
        EXPECT_EQ(refusal.empty(), c.allowed) << std::oct << c.mode << " " << refusal;
        // Allowed rows have an empty command, which is found in any string, so this line tests
        // only the refused ones.
        EXPECT_NE(refusal.find(c.command), std::string::npos) << refusal;
    }
    // Read by root: root is named once.
    const std::string byRoot = SecretFileRefusal("/etc/kalvex/sms.conf", 0600, 4242, 0);
    EXPECT_NE(byRoot.find(", not to root; run: chown root /etc/kalvex/sms.conf"), std::string::npos)
        << byRoot;
    EXPECT_EQ(byRoot.find("root or root"), std::string::npos) << byRoot;
    // A single quote cannot stand inside single quotes, so the word is closed, an escaped quote
    // added and the word reopened.
    EXPECT_EQ(ShellWord("/a b/it's"), "'/a b/it'\\''s'");
}

TEST(SecretFile, PasswordIsTheFirstLine) {
    test::ScratchDirectory dir;
    // The temporary stream is closed at the end of its statement, so the text is on disk before
    // the mode is set. The explicit chmod makes the mode independent of the umask.
    const auto write = [&](const std::string& name, const std::string& text, mode_t mode) {
        const std::string path = dir.Path() + "/" + name;
        std::ofstream(path) << text;
        chmod(path.c_str(), mode);
        return path;
    };
    // Shared by all the calls below, so each check of it stands right after the call that failed.
    std::string error;
    // The carriage return goes with the line end; left in, it would become part of the password.
    EXPECT_EQ(ReadPasswordFile(write("crlf", "s3cret\r\nsecond\n", 0600), error), "s3cret");
    EXPECT_EQ(ReadPasswordFile(write("bare", "s3cret", 0640), error), "s3cret");
    // An empty first line is a failure; the second line is not taken instead.
    EXPECT_FALSE(ReadPasswordFile(write("empty", "\nsecond\n", 0600), error));
    EXPECT_NE(error.find("first line is empty"), std::string::npos) << error;
    EXPECT_FALSE(ReadPasswordFile(write("open", "s3cret\n", 0644), error));
    EXPECT_NE(error.find("chmod g-w,o-rwx"), std::string::npos) << error;
    // The refusal may name the file and the command but must not quote what the file holds.
    EXPECT_EQ(error.find("s3cret"), std::string::npos) << error;
    EXPECT_FALSE(ReadPasswordFile(dir.Path() + "/none", error));
    // A directory has to fail too, though opening one for reading can succeed on Linux.
    EXPECT_FALSE(ReadPasswordFile(dir.Path(), error));
}

// ---- the gateway setting and the text as the gateway reads it -------------

TEST(GatewaySetting, Forms) {
    struct Case {
        const char* text;
        bool ok;
        const char* host;
        // Zero stands for no port given, which is why "gw:0" is refused and not read as that. The
        // host keeps its brackets, and a bare "::1" is refused, its colons being indistinguishable
        // from a port separator.
        long port;
    } cases[] = {
        {"gw.example", true, "gw.example", 0},
        {"gw.example:443", true, "gw.example", 443},
        {"[::1]:18443", true, "[::1]", 18443},
        {"[::1]", true, "[::1]", 0},
        {"127.0.0.1:8443", true, "127.0.0.1", 8443},
        {"[2001:db8::7]:443", true, "[2001:db8::7]", 443},
        {"::1", false, "", 0},
        {"[gw.example]", false, "", 0},
        {"[]", false, "", 0},
        {"-gw.example", false, "", 0},
        {"gw..example", false, "", 0},
        {"gw.example%", false, "", 0},
        {"gw:0", false, "", 0},
        {"gw:65536", false, "", 0},
        {"gw:", false, "", 0},
        {":443", false, "", 0},
        {"gw:4a", false, "", 0},
        {"a/b", false, "", 0},
        {"user@gw", false, "", 0},
        {"[::1", false, "", 0},
        {"", false, "", 0},
    };
    for (const Case& c : cases) {
        std::string host;
        // Starts at a value no row expects, so a parser that leaves the port unset is noticed even
        // where 0 is right.
        long port = -1;
        // What a refused setting leaves in host and port is not checked.
        ASSERT_EQ(ParseGateway(c.text, host, port), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(host, c.host) << c.text;
            EXPECT_EQ(port, c.port) << c.text;
        }
    }
}

TEST(Recipient, TelephoneNumbersTrimmedAndEverythingElseRefused) {
    for (const char* usable : {"+420 603 000 000", "(603) 000-000", "6"}) {
        EXPECT_EQ(RecipientProblem(usable), "") << usable;
    }
    // In turn: no digit at all, a plus that is not in front, two pluses, a comma as separator, and
    // 41 digits, which is too long.
    for (const char* unusable : {"", "+", "abc", "603+000", "++420603", "603,000",
                                 "12345678901234567890123456789012345678901"}) {
        EXPECT_EQ(RecipientProblem(unusable),
                  std::string("unusable recipient '") + unusable + "': expected a telephone number")
            << unusable;
    }
    // Only the ends are trimmed; the space within the number stays.
    EXPECT_EQ(TrimmedRecipient(" \t+420 603\t "), "+420 603");
    EXPECT_EQ(TrimmedRecipient(" \t "), "");
}

// Separators, brackets and a leading plus or 00 are dropped, and a nine-digit number gets 420 in
// front: 601100100 becomes 420601100100. Without one key, the same telephone written two ways
// would look like two recipients.
TEST(Recipient, EveryWrittenFormOfANumberHasOneKey) {
    for (const char* form : {"601100100", "+420 601 100 100", "00420 601-100-100",
                             "(+420) 601 100 100", "420601100100"}) {
        EXPECT_EQ(RecipientKey(form), "420601100100") << form;
    }
    // Another country's number or a short code is only its digits.
    EXPECT_EQ(RecipientKey("+421 901 234 567"), "421901234567");
    EXPECT_EQ(RecipientKey("0049 30 1234567"), "49301234567");
    // Four digits are left without the 420 that a nine-digit number gets.
    EXPECT_EQ(RecipientKey("1234"), "1234");
}

TEST(GatewayText, EntitiesAndReferencesAreReadAsTheirCharacters) {
    const GatewayText text = AsTheGatewayReadsIt("a &amp; &lt;b&gt; &#8222;&#8230;&quot;&apos;");
    EXPECT_EQ(text.utf8, "a & <b> „…\"'");
    // Counted after decoding and in characters, not bytes: the low quote and the ellipsis take
    // three bytes each, so the same text is 16 bytes long.
    EXPECT_EQ(text.characters, 12u);
}

}  // namespace
}  // namespace kalvex::messaging
