// The sender's units that hold logic, as tables: where each setting comes
// from, what the text becomes, and what a library code means for a script.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "exit_status.h"
#include "input_text.h"
#include "output.h"
#include "result_codes.h"
#include "scratch_directory.h"
#include "settings.h"

namespace kalvex::cli {
namespace {

// ---- settings --------------------------------------------------------------

// Files below a scratch directory.
class ScratchFiles {
  public:
    // Writes `text` to `name` below the directory (made with its parents).
    std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
        // The name may hold subdirectories, as in "xdg/kalvex/sms.conf", so the parents are
        // created before the file is opened; a stream opened in a missing directory would write
        // nothing.
        const std::filesystem::path path = std::filesystem::path(dir_.Path()) / name;
        std::filesystem::create_directories(path.parent_path());
        // The stream is a temporary that closes at the end of this statement, so the text is on
        // disk before the mode changes and before a test loads the file.
        std::ofstream(path) << text;
        // The mode is set explicitly because the one a new file gets depends on the umask of
        // whoever runs the tests, and cases such as 0604 and 0620 need exactly those bits.
        chmod(path.c_str(), mode);
        return path.string();
    }
    const std::string& Dir() const { return dir_.Path(); }

  private:
    test::ScratchDirectory dir_;
};

// Stands in for the process environment, so no variable of the machine running the tests can sway
// a result. A name missing from the map gives nullopt, while a name mapped to "" gives an empty
// string; the loader has to treat both as unset.
Environment Env(std::map<std::string, std::string> values) {
    // The map is captured by value, so the returned function stays usable after the argument is
    // gone.
    return [values](const std::string& name) -> std::optional<std::string> {
        const auto it = values.find(name);
        return it != values.end() ? std::optional<std::string>(it->second) : std::nullopt;
    };
}

// Each setting is resolved on its own, not source by source: in OptionsBeforeEnvironment the host
// and CA file come from the options while login and password still come from the file.
TEST(Settings, EachComesFromTheFirstPlaceThatHasIt) {
    ScratchFiles files;
    // The three CA files must exist, since an unreadable one is refused, but their content is just
    // "x": loading settings is expected to succeed without a valid certificate in them.
    const std::string ca = files.Write("ca.pem", "x");
    const std::string caEnv = files.Write("ca-env.pem", "x");
    const std::string caOption = files.Write("ca-option.pem", "x");
    // This gateway carries port 1 so that a leak between sources would show: when the environment
    // supplies "env.example" without a port, the expected port is 0, not the 1 from the file.
    const std::string full = files.Write("full.conf",
                                         "login = file-login\npassword = file-pass\n"
                                         "gateway = file.example:1\nca_file = " +
                                             ca + "\n");
    // The three options are, in order, the gateway, the CA file and the config file. A config file
    // named there or by KALVEX_CONFIG is read in place of the searched ones.
    struct Case {
        const char* name;
        SettingOptions options;
        std::map<std::string, std::string> env;
        std::string login, password, host, caFile;
        long port;
    } cases[] = {
        {"FileOnly",
         {std::nullopt, std::nullopt, full},
         {},
         "file-login",
         "file-pass",
         "file.example",
         ca,
         1},
        {"EnvironmentBeforeFile",
         {std::nullopt, std::nullopt, full},
         {{"KALVEX_LOGIN", "env-login"},
          {"KALVEX_PASSWORD", "env-pass"},
          {"KALVEX_GATEWAY", "env.example"},
          {"KALVEX_CA_FILE", caEnv}},
         "env-login",
         "env-pass",
         "env.example",
         caEnv,
         0},
        {"OptionsBeforeEnvironment",
         {std::string("[::1]:8443"), caOption, full},
         {{"KALVEX_GATEWAY", "env.example:2"}, {"KALVEX_CA_FILE", caEnv}},
         "file-login",
         "file-pass",
         "[::1]",
         caOption,
         8443},
        {"EmptyVariableCountsAsUnset",
         {std::nullopt, std::nullopt, full},
         {{"KALVEX_LOGIN", ""}, {"KALVEX_GATEWAY", ""}},
         "file-login",
         "file-pass",
         "file.example",
         ca,
         1},
        {"ConfigNamedByTheEnvironment",
         {},
         {{"KALVEX_CONFIG", full}, {"HOME", files.Dir()}},
         "file-login",
         "file-pass",
         "file.example",
         ca,
         1},
    };
    for (const Case& c : cases) {
        // The last argument is the system-wide config file; a path that does not exist keeps a
        // real one on the machine out of the result. The true asks for credentials to be present.
        const LoadedSettings loaded = LoadSettings(c.options, Env(c.env), true, "/nonexistent");
        // An ASSERT, because the lines below dereference the settings.
        ASSERT_TRUE(loaded.settings) << c.name << ": " << loaded.error.message;
        EXPECT_EQ(loaded.settings->login, c.login) << c.name;
        EXPECT_EQ(loaded.settings->password, c.password) << c.name;
        EXPECT_EQ(loaded.settings->host, c.host) << c.name;
        // A gateway is split into host and port, and an IPv6 address keeps its brackets:
        // "[::1]:8443" gives the host "[::1]" and the port 8443.
        EXPECT_EQ(loaded.settings->port, c.port) << c.name;
        EXPECT_EQ(loaded.settings->caFile, c.caFile) << c.name;
    }
}

// The order is XDG_CONFIG_HOME, then .config below HOME, then the system file. HOME counts only
// while XDG_CONFIG_HOME is unset: in the third case that variable names a directory without a
// config, and the search goes on to the system file although the one below HOME exists.
TEST(Settings, FileIsSearchedInItsOrder) {
    ScratchFiles files;
    const std::string xdg = files.Write("xdg/kalvex/sms.conf", "login = xdg\npassword = p\n");
    const std::string home =
        files.Write("home/.config/kalvex/sms.conf", "login = home\npassword = p\n");
    const std::string system = files.Write("etc/sms.conf", "login = system\npassword = p\n");
    struct Case {
        std::map<std::string, std::string> env;
        std::string file;
    } cases[] = {
        {{{"XDG_CONFIG_HOME", files.Dir() + "/xdg"}, {"HOME", files.Dir() + "/home"}}, xdg},
        {{{"HOME", files.Dir() + "/home"}}, home},
        {{{"XDG_CONFIG_HOME", files.Dir() + "/none"}, {"HOME", files.Dir() + "/home"}}, system},
        {{}, system},
    };
    for (const Case& c : cases) {
        const LoadedSettings loaded = LoadSettings({}, Env(c.env), true, system);
        ASSERT_TRUE(loaded.settings) << loaded.error.message;
        EXPECT_EQ(loaded.settings->configFile, c.file);
    }
}

// Each refusal is checked three ways: the exit status, a telling part of the message, and that the
// password "secret-9" is not repeated in it. A malformed --gateway gives 64; the other refusals
// give 78, even for an unreadable CA file named by an option.
TEST(Settings, RefusalsAndTheirStatus) {
    ScratchFiles files;
    const std::string open = files.Write("open.conf", "login = a\npassword = secret-9\n", 0604);
    const std::string groupWritable = files.Write("gw.conf", "password = secret-9\n", 0620);
    const std::string noPassword = files.Write("np.conf", "login = a\ngateway = h\n", 0644);
    const std::string both =
        files.Write("both.conf", "password = secret-9\npassword_file = /x\n", 0600);
    const std::string openPassword = files.Write("open-password", "secret-9\n", 0644);
    const std::string pointsToOpen =
        files.Write("po.conf", "password_file = " + openPassword + "\n");
    const std::string unknownKey = files.Write("uk.conf", "passwd = secret-9\n");
    const std::string noEquals = files.Write("ne.conf", "login a\n");
    // The text before the equals sign is "password: secret-9", so the password is part of the
    // unknown key. A message quoting that key would print it, hence it may give the line number
    // but not the key.
    const std::string valueInKey = files.Write("vk.conf", "password: secret-9=x\n");
    // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
    // The loader must find out that it is not a regular file without waiting on it, or this test
    // hangs.
    const std::string fifo = files.Dir() + "/fifo.conf";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Case {
        const char* name;
        SettingOptions options;
        std::map<std::string, std::string> env;
        bool needCredentials;
        int status;  // 0: loads
        const char* says;
    } cases[] = {
        {"OthersMayRead", {std::nullopt, std::nullopt, open}, {}, true, 78, "chmod g-w,o-rwx"},
        {"GroupMayWrite", {std::nullopt, std::nullopt, groupWritable}, {}, false, 78, "0620"},
        // A file that others may read could be made to hold a password, and
        // one its group may change could send the password elsewhere.
        {"OthersMayReadWithoutPassword",
         {std::nullopt, std::nullopt, noPassword},
         {{"KALVEX_PASSWORD", "p"}},
         true,
         78,
         "0644"},
        {"PasswordTwice", {std::nullopt, std::nullopt, both}, {}, false, 78, "exclude each other"},
        {"PasswordFileOthersMayRead",
         {std::nullopt, std::nullopt, pointsToOpen},
         {{"KALVEX_LOGIN", "a"}},
         true,
         78,
         "password file"},
        {"PasswordFileFromTheEnvironmentMissing",
         {},
         {{"KALVEX_LOGIN", "a"}, {"KALVEX_PASSWORD_FILE", files.Dir() + "/nothing"}},
         true,
         78,
         "/nothing"},
        {"UnknownKey", {std::nullopt, std::nullopt, unknownKey}, {}, false, 78, ":1: unknown key"},
        {"NoEquals", {std::nullopt, std::nullopt, noEquals}, {}, false, 78, ":1: expected"},
        {"ValueInTheKey",
         {std::nullopt, std::nullopt, valueInKey},
         {},
         false,
         78,
         ":1: unknown key"},
        {"FifoIsNoFile", {std::nullopt, std::nullopt, fifo}, {}, false, 78, "not a regular file"},
        {"MissingNamedFile",
         {std::nullopt, std::nullopt, files.Dir() + "/none"},
         {},
         false,
         78,
         "/none"},
        {"NoCredentials", {}, {{"KALVEX_LOGIN", "a"}}, true, 78, "no login and password"},
        {"NoCredentialsNeeded", {}, {}, false, 0, ""},
        {"BadGatewayOption",
         {std::string("h:0"), std::nullopt, std::nullopt},
         {},
         false,
         64,
         "--gateway"},
        {"BadGatewayVariable", {}, {{"KALVEX_GATEWAY", "a b"}}, false, 78, "KALVEX_GATEWAY"},
        {"UnreadableCaFile",
         {std::nullopt, files.Dir() + "/no.pem", std::nullopt},
         {},
         false,
         78,
         "no.pem"},
    };
    for (const Case& c : cases) {
        const LoadedSettings loaded =
            LoadSettings(c.options, Env(c.env), c.needCredentials, "/nonexistent");
        // Status 0 in the table means the settings loaded; the exit status of the error is read
        // only when they did not.
        EXPECT_EQ(loaded.settings ? 0 : loaded.error.exitStatus, c.status) << c.name;
        // NoCredentialsNeeded has "" here, which is found in every string, so that row is decided
        // by its status alone.
        EXPECT_NE(loaded.error.message.find(c.says), std::string::npos)
            << c.name << ": " << loaded.error.message;
        EXPECT_EQ(loaded.error.message.find("secret-9"), std::string::npos) << c.name;
    }
}

// The environment as a whole goes before the file, across both ways of giving a password:
// KALVEX_PASSWORD wins over the file's password_file, and KALVEX_PASSWORD_FILE wins over the
// file's inline password.
TEST(Settings, PasswordFromAFile) {
    ScratchFiles files;
    // Only the first line is the password, so "from-file\nrest\n" gives "from-file" without its
    // line break. Mode 0400 shows that a file its owner can merely read is enough.
    const std::string kept = files.Write("credentials/kalvex-password", "from-file\nrest\n", 0400);
    // Mode 0640 is accepted: the group may read the config, whereas 0620, which lets it write, is
    // refused above.
    const std::string config =
        files.Write("sms.conf", "login = a\npassword_file = " + kept + "\n", 0640);
    const std::string inline_ = files.Write("inline.conf", "login = a\npassword = inline\n");
    struct Case {
        std::string config;
        std::map<std::string, std::string> env;
        const char* password;
    } cases[] = {
        {config, {}, "from-file"},
        {config, {{"KALVEX_PASSWORD", "env"}}, "env"},
        {inline_, {{"KALVEX_PASSWORD_FILE", kept}}, "from-file"},
        {inline_, {}, "inline"},
    };
    for (const Case& c : cases) {
        const LoadedSettings loaded =
            LoadSettings({std::nullopt, std::nullopt, c.config}, Env(c.env), true, "/nonexistent");
        ASSERT_TRUE(loaded.settings) << loaded.error.message;
        EXPECT_EQ(loaded.settings->password, c.password) << c.config;
    }
}

// ---- input_text ------------------------------------------------------------

TEST(InputText, ConversionToWindows1250) {
    // The replaced count is of input characters, not output bytes: "a→b ≤ ½ ø" becomes "a->b <=
    // 1/2 o" with 4. A dropped variation selector counts too, so a heart, its selector and a
    // second emoji make 3 though two question marks come out, while a dropped byte order mark
    // counts 0. Latin-2 input shows real conversion: š is B9 there and 9A in Windows-1250.
    struct Case {
        const char* name;
        std::string input;
        const char* charset;
        bool strict;
        std::optional<std::string> windows1250;  // nullopt: refused
        std::size_t replaced;
        const char* problem;
    } cases[] = {
        {"Ascii", "plain", "UTF-8", false, std::string("plain"), 0, ""},
        {"CzechLetters", "žluťoučký kůň", "UTF-8", true,
         std::string("\x9Elu\x9Dou\xE8k\xFD k\xF9\xF2"), 0, ""},
        {"HeldTypography", "„a“ – … €\xC2\xA0", "UTF-8", true,
         std::string("\x84"
                     "a\x93 \x96 \x85 \x80\xA0"),
         0, ""},
        {"PlainForms", "a→b ≤ ½ ø", "UTF-8", false, std::string("a->b <= 1/2 o"), 4, ""},
        {"EmojiWithVariationSelector", "❤️ 😀", "UTF-8", false, std::string("? ?"), 3, ""},
        {"ByteOrderMarkDropped", "\xEF\xBB\xBFok", "UTF-8", true, std::string("ok"), 0, ""},
        {"Cp1250Input", "\x9Elu\x9Dou\xE8k\xFD", "CP1250", true,
         std::string("\x9Elu\x9Dou\xE8k\xFD"), 0, ""},
        {"Latin2Input", "\xB9\xE8", "ISO-8859-2", true, std::string("\x9A\xE8"), 0, ""},
        {"StrictRefuses", "a→b", "UTF-8", true, std::nullopt, 0, "U+2192"},
        {"InvalidByte", "ab\xFF", "UTF-8", false, std::nullopt, 0, "byte offset 2"},
        {"OverlongForm", "\xC0\xAF", "UTF-8", false, std::nullopt, 0, "byte offset 0"},
        {"Surrogate", "x\xED\xA0\x80", "UTF-8", false, std::nullopt, 0, "byte offset 1"},
        {"Truncated", "abc\xE2\x86", "UTF-8", false, std::nullopt, 0, "ends inside a character"},
        {"Empty", "", "UTF-8", false, std::nullopt, 0, "empty"},
        {"OnlyInvisible", "\xE2\x80\x8B", "UTF-8", false, std::nullopt, 0, "empty"},
        {"Blank", " \t\r\n\xC2\xA0", "UTF-8", false, std::nullopt, 0, "blank"},
        {"UnknownCharset", "a", "NO-SUCH-SET", false, std::nullopt, 0, "unknown character set"},
        {"TooLong", std::string(kMaxInputBytes + 1, 'a'), "UTF-8", false, std::nullopt, 0,
         "longer than"},
    };
    for (const Case& c : cases) {
        std::string problem;
        const std::optional<ConvertedText> converted =
            ConvertText(c.input, c.charset, c.strict, problem);
        // Both sides must agree on success or refusal before either is dereferenced. The problem
        // text is printed to explain an unexpected refusal.
        ASSERT_EQ(converted.has_value(), c.windows1250.has_value()) << c.name << ": " << problem;
        if (converted) {
            EXPECT_EQ(converted->windows1250, *c.windows1250) << c.name;
            EXPECT_EQ(converted->replaced, c.replaced) << c.name;
        } else {
            // Offsets in the messages count bytes from 0 and point at the start of the bad
            // sequence: "ab\xFF" reports 2, and the surrogate after "x" reports 1.
            EXPECT_NE(problem.find(c.problem), std::string::npos) << c.name << ": " << problem;
        }
    }
}

// One trailing "\n" or "\r\n" goes, as echo or an editor adds it; "a\n\n" keeps its first break,
// and a lone "\r" is not a line break.
TEST(InputText, StandardInputLosesOneLineBreak) {
    struct Case {
        std::string input;
        std::string text;
    } cases[] = {
        {"a\n", "a"}, {"a\r\n", "a"}, {"a\n\n", "a\n"}, {"a", "a"}, {"\n", ""}, {"a\r", "a\r"},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        // The inputs are a few bytes and fit in the pipe's buffer, so this write finishes although
        // nobody is reading yet.
        ASSERT_EQ(write(fds[1], c.input.data(), c.input.size()),
                  static_cast<ssize_t>(c.input.size()));
        // The reader sees the end of input only once the write end is closed; left open, the read
        // below would wait forever.
        close(fds[1]);
        std::string problem;
        const std::optional<std::string> text = ReadInputText(fds[0], problem);
        close(fds[0]);
        // The input "\n" yields an empty text and still succeeds here; refusing empty text is left
        // to ConvertText.
        ASSERT_TRUE(text) << problem;
        EXPECT_EQ(*text, c.text);
    }
}

TEST(InputText, RecordTexts) {
    // The literal is split because a hex escape takes every hex digit that follows: "\xE8"
    // directly before "ena" would swallow the "e".
    EXPECT_EQ(Windows1250ToUtf8("Zpr\xE1va nebyla doru\xE8"
                                "ena."),
              "Zpráva nebyla doručena.");
    // Byte 81 has no character in Windows-1250, so it becomes U+FFFD, which is EF BF BD in UTF-8,
    // and the text around it is kept.
    EXPECT_EQ(Windows1250ToUtf8("a\x81"
                                "b"),
              "a\xEF\xBF\xBD"
              "b")
        << "an unassigned byte";
}

// ---- outcome ---------------------------------------------------------------

TEST(Outcome, ResultsAndTheirStatus) {
    using messaging::SendOutcome;
    // The second number is the HTTP status, and a nonzero one decides the result: kNotSent with
    // 503 and kUnknown with 500 both end as http_error, while with 0 they stay apart as not_sent
    // and unknown.
    struct Case {
        Result result;
        int exitStatus;
        const char* word;
    } cases[] = {
        {SendResult({SendOutcome::kAccepted, 0}), 0, "accepted"},
        {SendResult({SendOutcome::kRefused, 0}), 1, "refused"},
        {SendResult({SendOutcome::kNotSent, 503}), 3, "http_error"},
        {SendResult({SendOutcome::kUnknown, 500}), 3, "http_error"},
        {SendResult({SendOutcome::kNotSent, 0}), 4, "not_sent"},
        {SendResult({SendOutcome::kUnknown, 0}), 5, "unknown"},
        {ReportResult({messaging::ReportOutcome::kDelivered, 0}), 0, "delivered"},
        {ReportResult({messaging::ReportOutcome::kRefused, 0}), 1, "refused"},
        {ReportResult({messaging::ReportOutcome::kNotFinal, 0}), 2, "pending"},
        {ReportResult({messaging::ReportOutcome::kHttpError, 401}), 3, "http_error"},
        {ReportResult({messaging::ReportOutcome::kQueryFailed, 0}), 7, "query_failed"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ExitStatusOf(c.result), c.exitStatus) << c.word;
        EXPECT_STREQ(ResultWord(c.result), c.word);
    }
}

// The status of a whole send is the one whose advice holds for every
// recipient: "a retry is safe" only when it is safe for all of them.
TEST(Outcome, CommandStatusOfSeveralRecipients) {
    // The flag marks an end that may be retried. Status 3 comes in both kinds, so the flag and not
    // the status must decide: 503 allows a retry, 500 does not.
    const RecipientEnd accepted{0, false}, refused{1, false}, pending{2, false}, http500{3, false},
        http503{3, true}, notSent{4, true}, unknown{5, false};
    // When all ends may be retried, the result is 3 if one of them is an HTTP error, else 4. When
    // some may and some may not, it is 6, as for {accepted, notSent}. When none may, the largest
    // status wins: {accepted, http500, refused} gives 3 and {refused, unknown} gives 5.
    struct Case {
        std::vector<RecipientEnd> ends;
        int status;
    } cases[] = {
        {{accepted}, 0},           {{notSent}, 4},           {{http503}, 3},
        {{accepted, accepted}, 0}, {{notSent, notSent}, 4},  {{accepted, notSent}, 6},
        {{notSent, refused}, 6},   {{unknown, notSent}, 6},  {{pending, http503}, 6},
        {{notSent, http503}, 3},   {{accepted, refused}, 1}, {{accepted, http500, refused}, 3},
        {{refused, unknown}, 5},   {{accepted, pending}, 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CommandStatus(c.ends), c.status) << c.ends.size() << " " << c.ends[0].exitStatus;
    }
}

// ---- output ----------------------------------------------------------------

// All that `write` puts through an Output of `mode` whose password is "12".
std::string Written(OutputMode mode, const std::function<void(Output&)>& write) {
    // The temporary file has no name to clean up and vanishes when it is closed.
    std::FILE* file = std::tmpfile();
    // An EXPECT, since ASSERT returns without a value and cannot be used in a function that
    // returns a string.
    EXPECT_NE(file, nullptr);
    // Both streams are the same file, so the text holds everything in the order it was written,
    // whichever stream a line goes to.
    Output output(mode, "12", file, file);
    write(output);
    // C requires a repositioning between writing and reading one stream; this also flushes what is
    // still buffered.
    std::rewind(file);
    std::string text;
    // The character is kept as an int so that a byte FF is not mistaken for EOF.
    for (int c = std::fgetc(file); c != EOF; c = std::fgetc(file)) {
        text += static_cast<char>(c);
    }
    std::fclose(file);
    return text;
}

// The password "12" is short on purpose: it also occurs in the id and the timestamp, where masking
// would corrupt data a script relies on. Only the error text may have it replaced by "***".
TEST(Output, MasksThePasswordInErrorTextsOnly) {
    MessageReport delivered;
    delivered.recipient = "603000000";
    delivered.result = Result::kDelivered;
    delivered.info.id = "a12b12c12d12";
    delivered.info.timestamp = "12.12.2026 12:12:12";
    // The bits name the fields that hold a value in this report; the refused one below has just
    // its error.
    delivered.written = kFieldId | kFieldStatus | kFieldTimestamp;
    MessageReport refused;
    refused.recipient = "603000000";
    refused.result = Result::kRefused;
    refused.info.error = "login or password 12 wrong";
    refused.written = kFieldError;
    const auto both = [&](Output& output) {
        output.DeliveryLine(delivered);
        output.SendLine(refused);
        output.JsonObject(delivered);
        output.JsonObject(refused);
    };
    // The whole text is compared, which also shows that JsonObject writes nothing in text mode.
    EXPECT_EQ(Written(OutputMode::kText, both),
              "a12b12c12d12 delivered 12.12.2026 12:12:12\n"
              "603000000 refused: login or password *** wrong\n");
    const std::string json = Written(OutputMode::kJson, both);
    EXPECT_NE(json.find("\"id\":\"a12b12c12d12\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"timestamp\":\"12.12.2026 12:12:12\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"error\":\"login or password *** wrong\""), std::string::npos) << json;
}

}  // namespace
}  // namespace kalvex::cli
