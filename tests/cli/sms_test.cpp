// kalvex-sms as a process: command lines and what they end with (exit
// status, standard output and error), against the gateway sandbox and the
// test peer. No row may show the password or the login.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "scratch_directory.h"
#include "tls_peer.h"

namespace kalvex::test {
namespace {

// The sandbox gets this pair as its account and Run passes the same pair to the program, so a
// change here reaches both. Run also searches all output for the two strings, so they must stay
// unlike ordinary output: a login such as "id" would be found in every accepted line.
constexpr const char* kLogin = "ucet-7q";
constexpr const char* kPassword = "Heslo-Zq9x";

// Creates or truncates the file, then sets its mode explicitly. The mode given at creation would
// be cut by the umask, and an existing file would keep its old one; ConfigFileModes needs exactly
// the bits it names, for example 0660.
void WriteFile(const std::string& path, const std::string& bytes, mode_t mode) {
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the mode changes and before a program reads the file.
    std::ofstream(path, std::ios::binary) << bytes;
    chmod(path.c_str(), mode);
}

// The environment of every run: no settings but the ones a row gives.
EnvChanges CleanEnvironment(const std::string& home) {
    // A null value stands for a variable the program must not see, whatever the shell that started
    // the tests has set. HOME leads to the scratch directory, so that a configuration under the
    // real home directory is not picked up through it.
    return {{"KALVEX_LOGIN", std::nullopt},
            {"KALVEX_PASSWORD", std::nullopt},
            {"KALVEX_GATEWAY", std::nullopt},
            {"KALVEX_CA_FILE", std::nullopt},
            {"KALVEX_CONFIG", std::nullopt},
            {"XDG_CONFIG_HOME", std::nullopt},
            {"HOME", home}};
}

// Messages are delivered 2 s after they are sent: long enough that a status
// asked for at once is still pending on a loaded machine, short enough for the
// rows that wait for the delivery.
class SmsRun : public testing::Test {
  protected:
    // GoogleTest calls this once per suite, and each fixture derived from SmsRun forms a suite of
    // its own, so each gets a fresh sandbox. Within a suite the tests share it, along with
    // whatever earlier sends left in it. Run reads its port and CA file on every call, so it must
    // exist even for tests that talk only to a TlsPeer.
    static void SetUpTestSuite() {
        sandbox_ =
            new Sandbox(0, {"--delivery-delay-ms", "2000", "--quiet"},
                        {{"KALVEX_SANDBOX_ACCOUNTS", std::string(kLogin) + ":" + kPassword}});
    }
    static void TearDownTestSuite() {
        delete sandbox_;
        // The pointer is shared by all the derived fixtures; the next suite to start assigns it
        // again.
        sandbox_ = nullptr;
    }

    std::string SandboxGateway() const { return "localhost:" + std::to_string(sandbox_->Port()); }

    // kalvex-sms with `args`, aimed at the sandbox unless a row says
    // otherwise, credentials from the environment, `input` on stdin.
    // With a `shell` script, the program runs as "$0" "$@" in it.
    Finished Run(std::vector<std::string> args, EnvChanges env = {},
                 std::optional<std::string> input = std::nullopt, const std::string& shell = "") {
        // Three layers, each overriding the one before: nothing set, then the sandbox's working
        // values, then what the caller gives. A null from the caller also overrides, which is how
        // MissingCredentials takes the login and password away again.
        EnvChanges all = CleanEnvironment(home_);
        all["KALVEX_LOGIN"] = kLogin;
        all["KALVEX_PASSWORD"] = kPassword;
        all["KALVEX_GATEWAY"] = SandboxGateway();
        all["KALVEX_CA_FILE"] = sandbox_->CaFile();
        for (const auto& [name, value] : env) {
            all[name] = value;
        }
        std::vector<std::string> argv = {KALVEX_SMS_PATH};
        if (input) {
            const std::string file = home_ + "/stdin";
            WriteFile(file, *input, 0600);
            all["KALVEX_TEST_STDIN"] = file;
            // With sh -c, the first word after the script becomes $0 and the rest become $1
            // onwards, so "$0" "$@" is the program with its arguments unsplit, even when a text
            // holds spaces or quotes. exec replaces the shell, so the exit status is the program's
            // own.
            argv = {"/bin/sh", "-c", "exec \"$0\" \"$@\" <\"$KALVEX_TEST_STDIN\"", KALVEX_SMS_PATH};
        }
        // A script replaces the command built for `input`. A caller that gives both has to
        // redirect from $KALVEX_TEST_STDIN in its own script, or the input is written but not
        // read.
        if (!shell.empty()) {
            argv = {"/bin/sh", "-c", shell, KALVEX_SMS_PATH};
        }
        argv.insert(argv.end(), args.begin(), args.end());
        Finished run = RunProgram(argv, all);
        // Checked here so that every test going through Run or RunAgainst is covered without
        // asking for it. Tests that start the program by RunProgram or RunningProgram bypass this,
        // and a password given through `env` is not searched for, only the standard one. These are
        // EXPECTs because GoogleTest's ASSERTs cannot be used in a function that returns a value.
        EXPECT_EQ(run.out.find(kPassword), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find(kPassword), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find(kLogin), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find(kLogin), std::string::npos) << run.err;
        return run;
    }

    // Run against `peer`, which the test PKI's CA vouches for.
    Finished RunAgainst(const TlsPeer& peer, std::vector<std::string> args, EnvChanges env = {}) {
        // These two assignments overwrite a gateway or CA file given in `env`; Run then lays them
        // over the sandbox's. The peer's certificate is issued by the test PKI and not by the
        // sandbox's CA, so both settings have to change together.
        env["KALVEX_GATEWAY"] = "localhost:" + std::to_string(peer.Port());
        env["KALVEX_CA_FILE"] = TestPki::Get().caFile;
        return Run(std::move(args), env);
    }

    static Sandbox* sandbox_;
    ScratchDirectory scratch_;
    // Must stay below scratch_: members are initialized in the order of declaration, and this one
    // calls into scratch_.
    const std::string& home_ = scratch_.Path();
};

Sandbox* SmsRun::sandbox_ = nullptr;

// One command line and how it must end. In std::regex's default grammar a dot does not match a
// line end, so a pattern such as "603000000 accepted id=.*\n" allows exactly one line of output; a
// second line needs its own part of the pattern.
struct Row {
    const char* name;
    std::vector<std::string> args;
    // Braces without a value mean no input at all, which differs from an empty string: that would
    // make Run redirect from an empty file.
    std::optional<std::string> input;  // standard input, else /dev/null
    // As the rows use them: 0 for success, 1 for a refusal by the gateway, 2 for a report still
    // pending, 3 for an HTTP error status, 7 for a delivery query that failed, 64 for an unusable
    // command line, 65 for an unusable text or recipient, 78 for the configuration. PeerRow adds 4
    // and 5, SeveralRow adds 6, and OutputThatCannotBeWritten adds 74.
    int exitStatus;
    const char* out;  // a regular expression the whole of stdout matches
    const char* err;  // a regular expression found in stderr ("" = stderr empty)
    // Last and with a default, so that rows without settings of their own can leave it out of the
    // braces.
    EnvChanges env = {};
    // GoogleTest prints the parameter of a failed test with this; without it, the raw bytes of the
    // struct would be shown.
    friend std::ostream& operator<<(std::ostream& out, const Row& row) { return out << row.name; }
};

// The price is fixed, but the credit is left open: the runs of a suite share one sandbox account,
// so an exact amount could depend on which tests ran before.
const char* const kAccepted = "accepted id=[0-9a-f]{12} price=1\\.25 credit=[0-9]+\\.[0-9]{2}";

// The recipient goes into the pattern as it is, so it must hold no character with a meaning in
// regular expressions; digits are fine.
std::string Accepted(const std::string& recipient) {
    return recipient + " " + kAccepted + "\n";
}

const std::vector<Row>& Rows() {
    // Some rows rest on arithmetic. 159 "a" and one "[" are 160 characters but 2 parts, because
    // "[" takes two places in the GSM alphabet and 161 places exceed the 160 of a single SMS. "ok
    // 😀 → done…" becomes "ok ? -> done…", which is 13 characters since the arrow turns into two.
    // The line end closing standard input is not counted: "x\r\n" has length 1, and "\n" alone is
    // an empty text. Byte offsets start at 0, so "ab" before the bad byte gives offset 2.
    static const std::vector<Row> rows = {
        // Sent, and what the gateway answered.
        {"ArgumentText",
         {"send", "603000000", "Server down"},
         {},
         0,
         "603000000 accepted id=[0-9a-f]{12} price=1\\.25 credit=[0-9]+\\.[0-9]{2}\n",
         ""},
        {"StandardInput",
         {"send", "603000000"},
         "disk full\n",
         0,
         "603000000 accepted id=.*\n",
         ""},
        {"DashIsStandardInput",
         {"send", "--json", "603000000", "-"},
         "x\r\n",
         0,
         "\\{\"recipient\":\"603000000\",\"result\":\"accepted\",\"code\":0,\"id\":\"[0-9a-f]{12}"
         "\","
         "\"send_at\":\"[0-9.]+ [0-9:]+\",\"gateway_recipient\":\"420603000000\","
         "\"price\":1.25,\"credit\":[0-9.]+,\"length\":1,\"parts\":1\\}\n",
         ""},
        {"OptionsAfterThePositionals", {"send", "603000000", "t", "--quiet"}, {}, 0, "", ""},
        {"RefusedByTheGateway",
         {"send", "12345", "x"},
         {},
         1,
         "12345 refused: Velisto hlásí: .+\n",
         ""},
        {"WrongPassword",
         {"send", "603000000", "x"},
         {},
         1,
         "603000000 refused: .+\n",
         "",
         {{"KALVEX_PASSWORD", "wrong"}}},
        {"HttpErrorStatus", {"send", "600000004", "x"}, {}, 3, "600000004 http error 500\n", ""},
        {"HttpErrorAsJson",
         {"send", "--json", "600000004", "x"},
         {},
         3,
         "\\{\"recipient\":\"600000004\",\"result\":\"http_error\",\"code\":500,"
         "\"error\":\"nastala http chyba 500.\",\"length\":1,\"parts\":1\\}\n",
         ""},
        {"MixedRecipients",
         {"send", " 603000000 , 600000004,12345 ", "x"},
         {},
         3,
         "603000000 accepted .*\n600000004 http error 500\n12345 refused: .*\n",
         ""},
        {"QuietShowsOnlyFailures",
         {"send", "-q", "603000000,600000004", "x"},
         {},
         3,
         "",
         "kalvex-sms: 600000004 http error 500\n"},
        // Delivery reports.
        {"WaitUntilDelivered",
         {"send", "--wait=20", "--interval", "0.2", "603000000", "x"},
         {},
         0,
         "603000000 accepted id=([0-9a-f]{12}) .*\n\\1 delivered [0-9.]+ [0-9:]+\n",
         ""},
        {"WaitUntilNotDelivered",
         {"send", "--wait", "--interval=0.2", "600000002", "x"},
         {},
         1,
         "600000002 accepted id=([0-9a-f]{12}) .*\n\\1 refused: Velisto hlásí: Zpráva "
         "nebyla doručena.\n",
         ""},
        {"WaitRunsOut",
         {"send", "--wait=0.5", "--interval", "0.2", "600000001", "x"},
         {},
         2,
         "600000001 accepted id=([0-9a-f]{12}) .*\n\\1 pending\n",
         ""},
        {"WaitAsJsonWritesOnceAtTheEnd",
         {"send", "--json", "--wait=20", "--interval", "0.2", "603000000", "x"},
         {},
         0,
         "\\{\"recipient\":\"603000000\",\"result\":\"delivered\",\"code\":0,\"id\":.*"
         "\"status\":\"1\",\"timestamp\":\"[0-9.]+ [0-9:]+\",\"length\":1,\"parts\":1\\}\n",
         ""},
        {"StatusOfAnUnknownId",
         {"status", "0123456789ab"},
         {},
         1,
         "0123456789ab refused: Velisto hlásí: .+\n",
         ""},
        {"StatusWhileTheGatewayIsUnreachable",
         {"status", "--wait=0.3", "--interval", "0.1", "0123456789ab"},
         {},
         7,
         "0123456789ab query failed: Couldn't connect.*\n",
         "delivery query for 0123456789ab failed: Couldn't connect",
         {{"KALVEX_GATEWAY", "localhost:" + std::to_string(UnusedPort())}}},
        // Text, character sets and replacements (what the gateway would read).
        {"CzechUtf8",
         {"send", "--dry-run", "603000000", "Příliš žluťoučký kůň"},
         {},
         0,
         "603000000 dry run, 20 characters, 1 part: Prilis zlutoucky kun\n",
         ""},
        {"Cp1250Input",
         {"send", "--dry-run", "--charset", "CP1250", "603000000"},
         "P\xF8\xED\x6C\x69\x9A \x9Elu\x9Dou\xE8k\xFD k\xF9\xF2\n",
         0,
         "603000000 dry run, 20 characters, 1 part: Prilis zlutoucky kun\n",
         ""},
        {"EmojiBecomesAQuestionMark",
         {"send", "--dry-run", "603000000", "ok 😀 → done…"},
         {},
         0,
         "603000000 dry run, 13 characters, 1 part: ok \\? -> done…\n",
         "kalvex-sms: 2 characters that Windows-1250 cannot hold replaced"},
        {"DryRunAsJson",
         {"send", "--dry-run", "--json", "1,2", "a&b\nc"},
         {},
         0,
         "\\{\"recipient\":\"1\",\"result\":\"dry_run\",\"text\":\"a&b\\\\nc\",\"length\":5,"
         "\"parts\":1\\}\n"
         "\\{\"recipient\":\"2\",.*\\}\n",
         ""},
        {"StrictRefusesReplacements",
         {"send", "--strict", "603000000", "ok 😀"},
         {},
         65,
         "",
         "U\\+1F600, which Windows-1250 cannot hold"},
        {"StrictTakesWhatWindows1250Holds",
         {"send", "--strict", "--dry-run", "1", "„ü“ €"},
         {},
         0,
         "1 dry run, 5 characters, 1 part: „ü“ €\n",
         ""},
        {"InvalidUtf8",
         {"send", "603000000", "ab\xC3\x28"},
         {},
         65,
         "",
         "not valid UTF-8: an invalid sequence at byte offset 2"},
        {"TruncatedUtf8OnStdin",
         {"send", "603000000"},
         "abc\xC5",
         65,
         "",
         "it ends inside a character at byte offset 3"},
        {"UnknownCharset",
         {"send", "--charset", "NO-SUCH", "603000000", "x"},
         {},
         65,
         "",
         "unknown character set"},
        {"BlankText", {"send", "603000000", " \t "}, {}, 65, "", "the text is blank"},
        {"EmptyStandardInput", {"send", "603000000"}, "\n", 65, "", "the text is empty"},
        {"UnusableRecipient", {"send", "603000000,abc", "x"}, {}, 65, "", "unusable recipient"},
        // The command line.
        {"NoCommand", {}, {}, 64, "", "a command is needed"},
        {"UnknownOption", {"send", "--bogus", "1", "x"}, {}, 64, "", "--bogus"},
        {"EmptyRecipientEntry",
         {"send", "603000000,,600000001", "x"},
         {},
         64,
         "",
         "empty recipient"},
        {"WaitWithoutSeconds", {"send", "--wait=soon", "1", "x"}, {}, 64, "", "--wait"},
        {"TooManyArguments", {"send", "1", "a", "b"}, {}, 64, "", "quote the text"},
        {"DoubleDashEndsOptions",
         {"send", "--dry-run", "1", "--", "--json"},
         {},
         0,
         "1 dry run, 6 characters, 1 part: --json\n",
         ""},
        {"Version", {"--version"}, {}, 0, "kalvex-sms [0-9]+\\.[0-9]+\\.[0-9]+\n", ""},
        {"MisspelledCommand", {"sned", "603000000", "x"}, {}, 64, "", "unknown command 'sned'"},
        {"JsonWithQuiet", {"send", "--json", "-q", "1", "x"}, {}, 64, "", "--json and --quiet"},
        {"OptionsBeforeTheCommand",
         {"--json", "--config", "/nonexistent/sms.conf", "send", "--dry-run", "1", "x"},
         {},
         78,
         "",
         "/nonexistent/sms.conf"},
        {"UnbracketedIpv6Gateway", {"send", "--gateway", "::1", "1", "x"}, {}, 64, "", "--gateway"},
        {"LengthInSmsParts",
         {"send", "--dry-run", "1", std::string(159, 'a') + "["},
         {},
         0,
         "1 dry run, 160 characters, 2 parts: a+\\[\n",
         ""},
        {"MaxPartsRefusesALongerText",
         {"send", "--max-parts", "1", "603000000", std::string(161, 'a')},
         {},
         65,
         "",
         "takes 2 SMS parts \\(161 characters\\), more than --max-parts 1"},
        // Configuration.
        {"MissingCredentials",
         {"send", "603000000", "x"},
         {},
         78,
         "",
         "no login and password",
         {{"KALVEX_LOGIN", std::nullopt}, {"KALVEX_PASSWORD", std::nullopt}}},
        {"DryRunNeedsNoCredentials",
         {"send", "--dry-run", "603000000", "x"},
         {},
         0,
         "603000000 dry run, 1 character, 1 part: x\n",
         "",
         {{"KALVEX_LOGIN", std::nullopt}, {"KALVEX_PASSWORD", std::nullopt}}},
        {"MissingConfigFile",
         {"send", "--config", "/nonexistent/sms.conf", "1", "x"},
         {},
         78,
         "",
         "/nonexistent/sms.conf"},
        {"MissingConfigFromTheEnvironment",
         {"send", "1", "x"},
         {},
         78,
         "",
         "/nonexistent/k.conf",
         {{"KALVEX_CONFIG", "/nonexistent/k.conf"}}},
        {"GatewayOptionUnusable",
         {"send", "--gateway", "host:99999", "1", "x"},
         {},
         64,
         "",
         "--gateway"},
        {"CaFileUnreadable",
         {"send", "--ca-file", "/nonexistent/ca.pem", "1", "x"},
         {},
         78,
         "",
         "cannot read the CA file"},
    };
    return rows;
}

class SmsTable : public SmsRun, public testing::WithParamInterface<Row> {};

TEST_P(SmsTable, EndsWithItsStatusAndOutput) {
    const Row& row = GetParam();
    const Finished run = Run(row.args, row.env, row.input);
    EXPECT_EQ(run.exitStatus, row.exitStatus) << run.out << run.err;
    // regex_match needs the pattern to cover all of standard output, so an extra line fails the
    // row. Standard error is only searched, because its messages may carry more than the row cares
    // about.
    EXPECT_TRUE(std::regex_match(run.out, std::regex(row.out))) << "stdout:\n" << run.out;
    // An empty pattern would be found in any string and so accept any message; it is therefore
    // taken to mean that nothing at all was written.
    if (std::string(row.err).empty()) {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_TRUE(std::regex_search(run.err, std::regex(row.err))) << "stderr:\n" << run.err;
    }
}

// The row's name becomes the last part of the test's name. GoogleTest demands that such names be
// unique within the instantiation and made of letters, digits and underscores only, so a new row
// must not be called "Wait-Until".
INSTANTIATE_TEST_SUITE_P(Rows, SmsTable, testing::ValuesIn(Rows()),
                         [](const auto& info) { return std::string(info.param.name); });

// The transport's side of the line between 4 (nothing of the request left)
// and 5 (it may have arrived), against the test peer.
struct PeerRow {
    const char* name;
    PeerOptions options;
    // Null leaves the peer with its own default. BadCertificate uses that, since the handshake
    // fails and no request ever asks for a reply.
    std::optional<Reply> reply;
    int exitStatus;
    const char* out;
    // Requests the peer read over all the tries. The test passes --retry 2, so 3 means the first
    // try and both retries, 1 means that no retry followed, and 0 that nothing got past the
    // handshake.
    std::size_t requestsSeen;
    friend std::ostream& operator<<(std::ostream& out, const PeerRow& row) {
        return out << row.name;
    }
};

// A complete acceptance with fixed values, so that tests can compare whole lines: its id, price
// and credit come out as "id=0123456789ab price=1.25 credit=9.75".
const char* const kAcceptedAnswer =
    "<response><id>0123456789ab</id><send_at>20261222101500</send_at><recipient>420603000000"
    "</recipient><price>1.25</price><credit>9.75</credit></response>";

class SmsPeer : public SmsRun, public testing::WithParamInterface<PeerRow> {};

TEST_P(SmsPeer, TellsNotSentFromUnknown) {
    const PeerRow& row = GetParam();
    TlsPeer peer(row.options);
    if (row.reply) {
        peer.SetReply(*row.reply);
    }
    // Retries are allowed in every row, so that the number of requests shows which outcomes the
    // program considers repeatable. The one-second timeout ends the row in which the peer stays
    // silent, and the zero delay keeps the retried rows quick.
    const Finished run =
        Run({"send", "--timeout", "1", "--retry", "2", "--retry-delay", "0", "603000000", "x"},
            {{"KALVEX_GATEWAY", "localhost:" + std::to_string(peer.Port())},
             {"KALVEX_CA_FILE", TestPki::Get().caFile}});
    EXPECT_EQ(run.exitStatus, row.exitStatus) << run.out << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(row.out))) << run.out;
    // This guards against a message being sent twice. After a reset, a silence or a close the
    // gateway may already hold the message, so a second request could deliver it again; only a
    // failure before the request, or an answer such as 503 or 429, permits another try.
    EXPECT_EQ(peer.Requests().size(), row.requestsSeen) << "only what was not sent is retried";
}

// Replies carry Windows-1250 bytes while the expected output is UTF-8: "Neplatn\xE9 \xE8\xEDslo"
// has to come out as "Neplatné číslo". A 200 is not enough for success: without an id or a message
// element the outcome is unknown, status 5, and not a refusal.
INSTANTIATE_TEST_SUITE_P(
    Rows, SmsPeer,
    testing::Values(PeerRow{"BadCertificate", PeerOptions::WithCert(PeerCert::SelfSigned),
                            std::nullopt, 4, "603000000 not sent: .*certificate.*\n", 0},
                    PeerRow{"ResetAfterTheRequest", PeerOptions{},
                            Reply::Raw("", Reply::End::Reset), 5, "603000000 unknown: .+\n", 1},
                    PeerRow{"SilenceAfterTheRequest", PeerOptions{},
                            Reply::Raw("", Reply::End::Hold), 5,
                            "603000000 unknown: Timeout was reached.*\n", 1},
                    PeerRow{"ClosedAfterTheRequest", PeerOptions{},
                            Reply::Raw("", Reply::End::TcpClose), 5, "603000000 unknown: .+\n", 1},
                    // What a 200 answer says: only the gateway's own text is a refusal.
                    PeerRow{"Accepted", PeerOptions{}, Reply::Http(200, kAcceptedAnswer), 0,
                            "603000000 accepted id=0123456789ab price=1.25 credit=9.75\n", 1},
                    PeerRow{"RefusedWithTheGatewaysText", PeerOptions{},
                            Reply::Http(200,
                                        "<response><message>Neplatn\xE9 \xE8\xEDslo"
                                        "</message></response>"),
                            1, "603000000 refused: Velisto hlásí: Neplatné číslo\n", 1},
                    PeerRow{"EmptyBody", PeerOptions{}, Reply::Http(200, ""), 5,
                            "603000000 unknown: the answer holds neither a message id nor the "
                            "gateway's refusal\n",
                            1},
                    PeerRow{"NotTheGatewaysDocument", PeerOptions{},
                            Reply::Http(200, "<html><body>maintenance</body></html>"), 5,
                            "603000000 unknown: .+\n", 1},
                    // A status that says the request was not processed is retried;
                    // any other is not, and either stays 3 for one recipient.
                    PeerRow{"ServiceUnavailableIsRetried", PeerOptions{}, Reply::Http(503, ""), 3,
                            "603000000 http error 503\n", 3},
                    PeerRow{"TooManyRequestsIsRetried", PeerOptions{}, Reply::Http(429, ""), 3,
                            "603000000 http error 429\n", 3},
                    PeerRow{"ServerErrorIsNotRetried", PeerOptions{}, Reply::Http(500, ""), 3,
                            "603000000 http error 500\n", 1}),
    [](const auto& info) { return std::string(info.param.name); });

// Several recipients, the peer answering each differently: the status is
// the one whose advice holds for the whole command.
struct SeveralRow {
    const char* name;
    // A list shorter than the recipients is meant to go on with its last reply: NeitherProcessed
    // gives a single 503 and expects it for both numbers.
    std::vector<Reply> replies;  // one per recipient, in order
    int exitStatus;
    const char* out;
    const char* err;  // a regular expression found in stderr ("" = stderr empty)
    friend std::ostream& operator<<(std::ostream& out, const SeveralRow& row) {
        return out << row.name;
    }
};

class SmsSeveral : public SmsRun, public testing::WithParamInterface<SeveralRow> {};

TEST_P(SmsSeveral, StatusHoldsForTheWholeCommand) {
    const SeveralRow& row = GetParam();
    TlsPeer peer;
    peer.SetReplies(row.replies);
    // Without --retry, a 503 or 429 is final for its recipient, which is why the test can count on
    // exactly one request for each of the two numbers.
    const Finished run = RunAgainst(peer, {"send", "603000000,603000001", "x"});
    EXPECT_EQ(run.exitStatus, row.exitStatus) << run.out << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(row.out))) << run.out;
    if (std::string(row.err).empty()) {
        EXPECT_EQ(run.err, "");
    } else {
        EXPECT_TRUE(std::regex_search(run.err, std::regex(row.err))) << run.err;
    }
    EXPECT_EQ(peer.Requests().size(), 2u);
}

// The rows keep the pointer from c_str(), so this string has to live as long as they do and must
// not be changed; a temporary in its place would leave them dangling. The parentheses are escaped
// because the text is used as a regular expression.
const std::string kPartlySent =
    "partly sent: send again only to 603000001 \\(not sent, nothing of theirs processed\\)";

// 6 is for a mixture: the first message was or may have been processed and the second surely was
// not, so repeating the whole command could send the first one twice. If nothing was processed,
// the plain 3 stays, as a full repeat does no harm. A refusal or an unknown outcome after an
// acceptance keeps its own 1 or 5, and standard error stays empty because there is no recipient to
// name for another try.
INSTANTIATE_TEST_SUITE_P(
    Rows, SmsSeveral,
    testing::Values(SeveralRow{"AcceptedThenNotProcessed",
                               {Reply::Http(200, kAcceptedAnswer), Reply::Http(503, "")},
                               6,
                               "603000000 accepted .*\n603000001 http error 503\n",
                               kPartlySent.c_str()},
                    SeveralRow{"UnknownThenNotProcessed",
                               {Reply::Raw("", Reply::End::Reset), Reply::Http(429, "")},
                               6,
                               "603000000 unknown: .*\n603000001 http error 429\n",
                               kPartlySent.c_str()},
                    SeveralRow{"NeitherProcessed",
                               {Reply::Http(503, "")},
                               3,
                               "603000000 http error 503\n603000001 http error 503\n",
                               ""},
                    SeveralRow{"AcceptedThenRefused",
                               {Reply::Http(200, kAcceptedAnswer),
                                Reply::Http(200, "<response><message>ne</message></response>")},
                               1,
                               "603000000 accepted .*\n603000001 refused: Velisto hlásí: ne\n",
                               ""},
                    SeveralRow{"AcceptedThenUnknown",
                               {Reply::Http(200, kAcceptedAnswer), Reply::Http(200, "")},
                               5,
                               "603000000 accepted .*\n603000001 unknown: .*\n",
                               ""}),
    [](const auto& info) { return std::string(info.param.name); });

// `status` says only what the answer says.
struct StatusRow {
    const char* name;
    Reply reply;
    int exitStatus;
    const char* out;
    friend std::ostream& operator<<(std::ostream& out, const StatusRow& row) {
        return out << row.name;
    }
};

class SmsStatus : public SmsRun, public testing::WithParamInterface<StatusRow> {};

TEST_P(SmsStatus, SaysWhatTheAnswerSays) {
    const StatusRow& row = GetParam();
    TlsPeer peer;
    peer.SetReply(row.reply);
    // Without --wait there is a single query, so the one reply decides the outcome.
    const Finished run = RunAgainst(peer, {"status", "--timeout", "1", "0123456789ab"});
    EXPECT_EQ(run.exitStatus, row.exitStatus) << run.out << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(row.out))) << run.out;
    // Holds for the failures too: a single query that fails is told on standard output alone. With
    // --wait, failed polls are also reported on standard error, as the row
    // StatusWhileTheGatewayIsUnreachable shows.
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SmsStatus,
    testing::Values(
        StatusRow{"Delivered",
                  Reply::Http(200,
                              "<response><id>0123456789ab</id><status>0</status>"
                              "<delivery_timestamp>20261222101500</delivery_timestamp>"
                              "</response>"),
                  0, "0123456789ab delivered 22.12.2026 10:15:00\n"},
        StatusRow{"NotFinal",
                  Reply::Http(200, "<response><id>0123456789ab</id><status>2</status></response>"),
                  2, "0123456789ab pending\n"},
        // A wrong password, an unknown id and a message not delivered all
        // come as the gateway's text, which alone tells them apart.
        StatusRow{"RefusedWithTheGatewaysText",
                  Reply::Http(200, "<response><message>Nezn\xE1m\xE9 id</message></response>"), 1,
                  "0123456789ab refused: Velisto hlásí: Neznámé id\n"},
        StatusRow{"AnswerWithoutReportOrText", Reply::Http(200, "<html></html>"), 7,
                  "0123456789ab query failed: the answer holds neither a report nor the "
                  "gateway's text\n"},
        StatusRow{"NoAnswer", Reply::Raw("", Reply::End::Reset), 7,
                  "0123456789ab query failed: .+\n"},
        StatusRow{"HttpError", Reply::Http(401, ""), 3, "0123456789ab http error 401\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// A poll that failed leaves nothing in the final line of a report that came later.
TEST_F(SmsRun, FinalReportHoldsNoErrorOfAnEarlierPoll) {
    TlsPeer peer;
    // The first poll is cut off and the second gets the final report, so the wait of 20 seconds is
    // only an upper limit that a working run does not come near.
    peer.SetReplies({Reply::Raw("", Reply::End::Reset),
                     Reply::Http(200,
                                 "<response><id>0123456789ab</id><status>0</status>"
                                 "<delivery_timestamp>20261222101500</delivery_timestamp>"
                                 "</response>")});
    const Finished run =
        RunAgainst(peer, {"status", "--json", "--wait=20", "--interval", "0.1", "0123456789ab"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // Compared as a whole, so an "error" field left over from the failed poll would show. The
    // status is not copied from the answer: its 0 is expected here as "1", the same value the
    // sandbox's deliveries show.
    EXPECT_EQ(run.out,
              "{\"id\":\"0123456789ab\",\"result\":\"delivered\",\"code\":0,\"status\":\"1\","
              "\"timestamp\":\"22.12.2026 10:15:00\"}\n");
    // The failed poll is still reported, but on the other stream, where it cannot disturb a
    // program that reads the JSON.
    EXPECT_NE(run.err.find("delivery query for 0123456789ab failed: "), std::string::npos)
        << run.err;
}

// A refusal that quotes the password, in each form a gateway or a library
// could quote it, shows it masked; the text around it stays as it was.
TEST_F(SmsRun, PasswordIsMaskedInEveryForm) {
    // Chosen so that each encoding changes it: "&" differs in XML, "&" and "@" in
    // percent-encoding, and the last letter, ý, is the two bytes C3 BD in UTF-8 but the single
    // byte FD in Windows-1250.
    const std::string password = "Zq9&x@\xC3\xBD";  // UTF-8, as the environment gives it
    // The last case is the limit of the masking: with another letter directly before it, the same
    // run of characters counts as part of a longer word and must be left alone.
    struct Case {
        std::string quoted;  // as the gateway's Windows-1250 text holds it
        const char* shown;
    } cases[] = {
        {"Zq9&x@\xC3\xBD", "heslo *** chybne"},    // as given, UTF-8
        {"Zq9&x@\xFD", "heslo *** chybne"},        // Windows-1250
        {"Zq9&amp;x@\xFD", "heslo *** chybne"},    // XML-escaped
        {"Zq9%26x%40%C3%BD", "heslo *** chybne"},  // percent-encoded UTF-8
        {"Zq9%26x%40%fd", "heslo *** chybne"},     // percent-encoded Windows-1250
        {"xZq9&x@\xFD", "heslo xZq9&x@ý chybne"},  // inside a longer word
    };
    for (const Case& c : cases) {
        TlsPeer peer;
        peer.SetReply(Reply::Http(
            200, "<response><message>heslo " + c.quoted + " chybne</message></response>"));
        // The two modes report a refusal in different places, --quiet as a line on standard error
        // and --json as an object on standard output, so both ways out are checked for each form.
        // That is also why the two streams are joined before the search.
        for (const char* mode : {"--quiet", "--json"}) {
            const Finished run =
                RunAgainst(peer, {"send", mode, "603000000", "x"}, {{"KALVEX_PASSWORD", password}});
            EXPECT_EQ(run.exitStatus, 1) << c.quoted;
            const std::string all = run.out + run.err;
            EXPECT_NE(all.find(std::string("Velisto hlásí: ") + c.shown), std::string::npos)
                << c.quoted << ": " << all;
        }
    }
    TlsPeer peer;
    peer.SetReply(Reply::Http(200, "<response><message>heslo e chybne</message></response>"));
    // A password of one letter shows why whole words matter: the "e" standing alone is masked,
    // while the ones in "heslo", "chybne" and "refused" stay. Replacing every occurrence would
    // make the line unreadable.
    const Finished run = RunAgainst(peer, {"send", "603000000", "x"}, {{"KALVEX_PASSWORD", "e"}});
    EXPECT_EQ(run.out, "603000000 refused: Velisto hlásí: heslo *** chybne\n");
}

TEST_F(SmsRun, BracketedIpv6GatewayIsReached) {
    // A second sandbox, bound to the IPv6 loopback address; the fixture's own is reached by the
    // name localhost. It brings its own CA file, which has to replace the one Run fills in, or the
    // certificate would not verify.
    Sandbox onIpv6(0, {"--listen", "::1", "--quiet"},
                   {{"KALVEX_SANDBOX_ACCOUNTS", std::string(kLogin) + ":" + kPassword}});
    const std::string gateway = "[::1]:" + std::to_string(onIpv6.Port());
    // The option has to win over KALVEX_GATEWAY, which Run still points at the shared sandbox. The
    // brackets separate the address from the port; the bare "::1" is refused with status 64 in the
    // table.
    const Finished run = Run({"--gateway", gateway, "send", "603000000", "x"},
                             {{"KALVEX_CA_FILE", onIpv6.CaFile()}});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(Accepted("603000000")))) << run.out;
}

// --max-time bounds every try and every wait; the status is what is known
// when it runs out. The margin allows for a loaded machine.
TEST_F(SmsRun, MaxTimeBoundsTheWholeRun) {
    // The same 2 seconds that the runs below pass as --max-time; change them together. With the
    // margin, a run has to end within 6 seconds.
    constexpr double kBound = 2.0;
    constexpr double kMargin = 4.0;
    struct Case {
        const char* name;
        PeerOptions options;
        // Each of these would go on far past the limit by itself: 50 retries at 0.5 s are 25 s of
        // delays alone, and --wait=60 is a minute. In the case with two recipients the first uses
        // up all the time, so the second is known not to have been sent, which makes the status 6.
        std::vector<std::string> args;
        int exitStatus;
        const char* out;
    } cases[] = {
        {"NoHandshakeRetried",
         PeerOptions::WithoutHandshake(),
         {"send", "--retry", "50", "--retry-delay", "0.5", "603000000", "x"},
         4,
         "603000000 not sent: .*\n"},
        {"SilentAfterTheRequest",
         PeerOptions{},
         {"send", "603000000,603000001", "x"},
         6,
         "603000000 unknown: .*\n603000001 not sent: --max-time ran out before it was sent\n"},
        {"StatusWaits",
         PeerOptions{},
         {"status", "--wait=60", "0123456789ab"},
         7,
         "0123456789ab query failed: .*\n"},
    };
    for (const Case& c : cases) {
        TlsPeer peer(c.options);
        peer.SetReply(Reply::Raw("", Reply::End::Hold));
        std::vector<std::string> args = c.args;
        // Goes in right after the command word, giving for example "send --max-time 2 --retry 50
        // ...", so every case must begin with its command.
        args.insert(args.begin() + 1, {"--max-time", "2"});
        // The steady clock is not moved by adjustments of the system time, which could otherwise
        // fail or pass the bound wrongly.
        const auto start = std::chrono::steady_clock::now();
        const Finished run = RunAgainst(peer, args);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(run.exitStatus, c.exitStatus) << c.name << ": " << run.out << run.err;
        EXPECT_TRUE(std::regex_match(run.out, std::regex(c.out))) << c.name << ": " << run.out;
        EXPECT_LT(took, kBound + kMargin) << c.name;
    }
    // Waiting for a report that never becomes final.
    const auto start = std::chrono::steady_clock::now();
    // This one runs against the sandbox, where 600000001 stays pending. The message was accepted
    // before the time ran out, so the status is 2 and not one that says it was not sent.
    const Finished run =
        Run({"send", "--max-time", "2", "--wait=60", "--interval", "0.2", "600000001", "x"});
    EXPECT_EQ(run.exitStatus, 2) << run.out << run.err;
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              kBound + kMargin);
}

// --verbose names each step of each exchange on standard error, never the
// password (Run checks) nor the text of the request.
TEST_F(SmsRun, VerboseShowsTheStepsOfEachExchange) {
    TlsPeer peer;
    peer.SetReply(Reply::Http(200, kAcceptedAnswer));
    const Finished run = RunAgainst(peer, {"-v", "send", "603000000", "Zprava-7k"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    // The steps follow one another directly, each pattern ending in its line end, so the search
    // fails if one is missing, out of order or separated by another line. The times are left open,
    // as is the port, which differs from run to run.
    EXPECT_TRUE(std::regex_search(
        run.err,
        std::regex("kalvex-sms: send to 603000000, try 1:\n"
                   "kalvex-sms:   name looked up after [0-9.]+ ms\n"
                   "kalvex-sms:   connected to 127\\.0\\.0\\.1 port [0-9]+ after [0-9.]+ ms\n"
                   "kalvex-sms:   TLSv1\\.[23] with certificate subject .*CN ?= ?localhost"
                   ".* after [0-9.]+ ms\n"
                   "kalvex-sms:   HTTP status 200 after [0-9.]+ ms\n"
                   "kalvex-sms:   ended after [0-9.]+ ms: complete, the request was sent\n")))
        << run.err;
    // The text is a word that occurs nowhere else in the exchange, so finding it could only mean
    // that the request itself was printed.
    EXPECT_EQ(run.err.find("Zprava-7k"), std::string::npos) << run.err;
}

// Output that cannot be written ends with 74 and a line naming what was
// accepted; a reader that went away is no exception.
TEST_F(SmsRun, OutputThatCannotBeWritten) {
    // On Linux, every write to /dev/full fails with "No space left on device". By then the gateway
    // has accepted the message, so standard error is the only place left where the id can be kept.
    Finished run = Run({"send", "--json", "603000000", "x"}, {}, std::nullopt,
                       "exec \"$0\" \"$@\" >/dev/full");
    EXPECT_EQ(run.exitStatus, 74) << run.err;
    EXPECT_TRUE(std::regex_search(
        run.err, std::regex("cannot write the output: No space left on device; accepted: "
                            "603000000 id=[0-9a-f]{12}\n")))
        << run.err;
    // The reader closes the pipe, then lets the program start: its first
    // write finds no reader.
    const std::string closedPipe =
        "d=$(mktemp -d) && mkfifo \"$d/go\" && "
        "{ read go <\"$d/go\"; \"$0\" \"$@\"; echo \"exit=$?\" >&2; } | "
        "{ exec <&-; echo go >\"$d/go\"; }; rm -r \"$d\"";
    // The program waits on a FIFO until the other side of the pipe has closed its reading end;
    // without that order, a short line could fit into the pipe's buffer and the write would
    // succeed. The status is echoed to standard error because a pipeline ends with the status of
    // its last command, here not the program. A program killed by SIGPIPE would show exit=141, so
    // 74 also proves that it handled the failed write itself.
    run = Run({"send", "603000000", "x"}, {}, std::nullopt, closedPipe);
    EXPECT_TRUE(std::regex_search(
        run.err, std::regex("cannot write the output: Broken pipe; accepted: 603000000 id=[0-9a-f]{"
                            "12}\nexit=74\n")))
        << run.err;
}

TEST_F(SmsRun, RefusedConnectionIsNotSentAndRetriedEveryTime) {
    // Nothing listens on the port, so each try ends before a request can leave, which makes it
    // free to retry. The outcome appears once, after the last try, while the retries are announced
    // on standard error.
    const Finished run = Run({"send", "--retry", "2", "--retry-delay", "0", "603000000", "x"},
                             {{"KALVEX_GATEWAY", "localhost:" + std::to_string(UnusedPort())}});
    EXPECT_EQ(run.exitStatus, 4);
    EXPECT_TRUE(std::regex_match(run.out, std::regex("603000000 not sent: Couldn't connect.*\n")))
        << run.out;
    EXPECT_NE(run.err.find("retry 1 of 2"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("retry 2 of 2"), std::string::npos) << run.err;
    // --retry counts the tries after the first: 2 gives three tries in all and two notices.
    EXPECT_EQ(run.err.find("retry 3"), std::string::npos) << run.err;
}

// The first try finds nothing listening; the peer starts during the retry
// delay, and the retry is the one request it sees.
TEST_F(SmsRun, RetryAfterARefusedConnectionReachesAPeerThatStartedMeanwhile) {
    // Picked before the program starts and handed to the peer later: both must use the same port,
    // or the retry would find nothing either.
    const std::uint16_t port = UnusedPort();
    // Built by hand because the program has to keep running while the test acts, which Run cannot
    // do. The gateway is given as an option instead, and the CA file is that of the test PKI,
    // which the peer uses.
    EnvChanges env = CleanEnvironment(home_);
    env["KALVEX_LOGIN"] = kLogin;
    env["KALVEX_PASSWORD"] = kPassword;
    env["KALVEX_CA_FILE"] = TestPki::Get().caFile;
    // Its standard error joins standard output, where the notice of the
    // retry can be read while it runs.
    RunningProgram program(
        {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1", KALVEX_SMS_PATH, "send", "--retry", "1",
         "--retry-delay", "3", "--gateway", "localhost:" + std::to_string(port), "603000000", "x"},
        env);
    // Reading the notice is what orders the test: once it is there, the first try has failed for
    // certain, and about 3 seconds remain to start the peer. Starting the peer without waiting for
    // it could let the first try succeed.
    const std::optional<std::string> notice = program.ReadLine(10000);
    ASSERT_TRUE(notice);
    ASSERT_TRUE(std::regex_match(
        *notice,
        std::regex("kalvex-sms: 603000000 not sent: Couldn't connect.*; retry 1 of 1 in 3 s")))
        << *notice;
    // A peer on a port of its own choosing would not do here; it takes the port the program is
    // already trying.
    PeerOptions options;
    options.port = port;
    TlsPeer peer(options);
    peer.SetReply(Reply::Http(200, kAcceptedAnswer));
    const std::optional<std::string> line = program.ReadLine(15000);
    ASSERT_TRUE(line) << program.Errors();
    EXPECT_EQ(*line, "603000000 accepted id=0123456789ab price=1.25 credit=9.75");
    EXPECT_FALSE(program.ReadLine(5000)) << "nothing more, and the end of the output";
    EXPECT_EQ(program.Stop(), 0);
    // The refused try never reached the peer, so more than one request would mean that the message
    // was sent twice.
    EXPECT_EQ(peer.Requests().size(), 1u);
}

TEST_F(SmsRun, StatusWaitsForTheSandboxDeliveryDelay) {
    const Finished sent = Run({"send", "--json", "603000000", "x"});
    ASSERT_EQ(sent.exitStatus, 0) << sent.err;
    std::smatch id;
    // The match points into sent.out and does not copy it, so `sent` must stay alive and unchanged
    // for as long as id[1] is used.
    ASSERT_TRUE(std::regex_search(sent.out, id, std::regex("\"id\":\"([0-9a-f]{12})\"")));
    // Asked within the 2 seconds of the sandbox's delivery delay, so the answer is still pending.
    // The later call polls every 0.1 s until the delivery and has 20 s to see it.
    const Finished now = Run({"status", id[1]});
    EXPECT_EQ(now.exitStatus, 2) << now.out << now.err;
    EXPECT_EQ(now.out, std::string(id[1]) + " pending\n");
    const Finished waited = Run({"status", "--wait=20", "--interval", "0.1", "--json", id[1]});
    EXPECT_EQ(waited.exitStatus, 0) << waited.err;
    EXPECT_TRUE(std::regex_match(
        waited.out, std::regex("\\{\"id\":\"" + std::string(id[1]) +
                               "\",\"result\":\"delivered\",\"code\":0,\"status\":\"1\","
                               "\"timestamp\":\"[0-9.]+ [0-9:]+\"\\}\n")))
        << waited.out;
}

TEST_F(SmsRun, HelpFitsAnEightyByTwentyFourScreenAndNamesEveryExitStatus) {
    const Finished run = Run({"send", "--help"});
    EXPECT_EQ(run.exitStatus, 0);
    std::size_t lines = 0;
    std::size_t start = 0;
    // Walks the text line by line, with `start` at the first character of each. The ASSERT demands
    // a line end after the last line as well, and it also keeps `end` from being npos in the
    // arithmetic below.
    while (start < run.out.size()) {
        const std::size_t end = run.out.find('\n', start);
        ASSERT_NE(end, std::string::npos);
        EXPECT_LE(end - start, 80u) << run.out.substr(start, end - start);
        ++lines;
        start = end + 1;
    }
    EXPECT_LE(lines, 23u) << "a line is left for the prompt";
    // The spaces on both sides keep a number from being found inside a longer one: " 6 " does not
    // match in "64" or "65".
    for (const char* status :
         {" 0 ", " 1 ", " 2 ", " 3 ", " 4 ", " 5 ", " 6 ", " 7 ", " 64 ", " 65 ", " 74 ", " 78 "}) {
        EXPECT_NE(run.out.find(status), std::string::npos) << status;
    }
}

// Settings: the command line before the environment before the file; the
// file found through XDG_CONFIG_HOME; a file with a password that others may
// read is refused, naming the file and the cure.
TEST_F(SmsRun, SettingsComeFromTheFirstPlaceThatHasThem) {
    const std::string dir = home_ + "/xdg";
    mkdir(dir.c_str(), 0700);
    mkdir((dir + "/kalvex").c_str(), 0700);
    const std::string file = dir + "/kalvex/sms.conf";
    // Also exercises the file's syntax: a comment line, spaces around the equals sign and a quoted
    // value. The gateway is a port where nothing listens, so a run that used it could not end with
    // 0. The mode has to be 0600 because the file holds a password.
    WriteFile(file,
              "# the sandbox account\nlogin = " + std::string(kLogin) + "\npassword = \"" +
                  kPassword + "\"\ngateway = localhost:" + std::to_string(UnusedPort()) +
                  "\nca_file = " + sandbox_->CaFile() + "\n",
              0600);
    // Run sets the login, password, gateway and CA file in the environment, and these would hide
    // the file's values. Taking them away leaves the file as the only source, so the runs also
    // prove that it was found and read.
    const EnvChanges fromFile = {{"KALVEX_LOGIN", std::nullopt},
                                 {"KALVEX_PASSWORD", std::nullopt},
                                 {"KALVEX_GATEWAY", std::nullopt},
                                 {"KALVEX_CA_FILE", std::nullopt},
                                 {"XDG_CONFIG_HOME", dir}};
    // The file's gateway leads nowhere: the option wins.
    Finished run = Run({"send", "--gateway", SandboxGateway(), "603000000", "x"}, fromFile);
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_TRUE(std::regex_match(run.out, std::regex(Accepted("603000000"))));

    // The environment's gateway wins over the file's.
    EnvChanges fromEnvironment = fromFile;
    fromEnvironment["KALVEX_GATEWAY"] = SandboxGateway();
    run = Run({"send", "603000000", "x"}, fromEnvironment);
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;

    // And the environment's password over the file's.
    fromEnvironment["KALVEX_PASSWORD"] = "wrong";
    // The file still holds the right password, so a refusal can only come from the wrong one in
    // the environment having been used.
    run = Run({"send", "603000000", "x"}, fromEnvironment);
    EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
}

// The configuration file may be read by its group (root:nagios 0640), never
// by others, written by nobody but its owner, and owned by the caller or
// root; a refusal names the command that fixes it.
TEST_F(SmsRun, ConfigFileModes) {
    // The same path serves every case; it is written anew with the mode of the case and removed at
    // the end of the round.
    const std::string file = home_ + "/sms.conf";
    struct Case {
        mode_t mode;
        bool otherOwner;
        int exitStatus;
        const char* says;
    } cases[] = {
        {0600, false, 0, ""},
        {0640, false, 0, ""},
        {0644, false, 78, "others may read it (mode 0644); run: chmod g-w,o-rwx "},
        {0660, false, 78, "its group or others may write it (mode 0660); run: chmod g-w,o-rwx "},
        {0600, true, 78, "run: chown "},
    };
    for (const Case& c : cases) {
        WriteFile(file, "login = " + std::string(kLogin) + "\npassword = " + kPassword + "\n",
                  c.mode);
        // The conditions are tested from left to right, so chown runs only for the case that wants
        // another owner and only as root. Elsewhere that case is skipped and not failed.
        if (c.otherOwner && (geteuid() != 0 || chown(file.c_str(), 65534, 65534) != 0)) {
            continue;  // only root can give a file away
        }
        // The login and password are taken out of the environment, so status 0 is possible only if
        // the file was accepted and read. The gateway and the CA file still come from Run.
        const Finished run =
            Run({"--config", file, "send", "603000000", "x"},
                {{"KALVEX_LOGIN", std::nullopt}, {"KALVEX_PASSWORD", std::nullopt}});
        EXPECT_EQ(run.exitStatus, c.exitStatus) << std::oct << c.mode << " " << run.err;
        // For the accepted modes `says` is empty and found in any output, so only the status
        // counts there.
        EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
        // When root runs the tests, the caller and root are the same user, and the message about
        // permitted owners must name that user only once.
        EXPECT_EQ(run.err.find("root or root"), std::string::npos) << run.err;
        if (c.exitStatus != 0) {
            EXPECT_NE(run.err.find(file), std::string::npos) << run.err;
        }
        std::remove(file.c_str());
    }
}

// A plain-HTTP stand-in for the relay: every connection gets `reply` once
// its request is read (head and Content-Length body), then is closed.
class PlainHttpPeer {
  public:
    // The port is left at 0, so the system picks a free one and getsockname writes it back into
    // `address`. The socket already listens before the thread starts, so a client that connects as
    // soon as the constructor returns waits in the queue and is not refused.
    explicit PlainHttpPeer(std::string reply) : reply_(std::move(reply)) {
        listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (bind(listener_, reinterpret_cast<sockaddr*>(&address), size) != 0 ||
            listen(listener_, 8) != 0 ||
            getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            // Only records the failure, as a constructor cannot return early with an ASSERT. The
            // thread is started all the same; accept4 then fails on the unusable socket, Serve
            // returns and the destructor can join.
            ADD_FAILURE() << "cannot listen on loopback";
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    ~PlainHttpPeer() {
        // The order matters. On Linux, shutdown wakes the thread blocked in accept4 with an error,
        // which ends Serve; closing the descriptor alone would not reliably do so. The close comes
        // after the join, so the number cannot be reused while the thread might still accept on
        // it.
        shutdown(listener_, SHUT_RDWR);
        thread_.join();
        close(listener_);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  private:
    void Serve() {
        for (;;) {
            // Close-on-exec keeps the programs that the tests start from inheriting the
            // connection. An inherited copy would hold it open after the close below, and a client
            // waiting for the end of a reply cut short would not see it.
            const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) {
                return;
            }
            std::string request;
            char chunk[4096];
            ssize_t n = 0;
            // The offset of the blank line that ends the head, or npos until it has arrived. It
            // may come in pieces, so the whole request so far is searched again after each read.
            std::size_t head = std::string::npos;
            std::size_t length = 0;
            while ((n = read(client, chunk, sizeof chunk)) > 0) {
                request.append(chunk, static_cast<std::size_t>(n));
                if (head == std::string::npos) {
                    head = request.find("\r\n\r\n");
                }
                // Without the header the length stays 0 and no body is awaited. Only the head is
                // searched, so the same words in the body are not mistaken for the field.
                if (head != std::string::npos && length == 0) {
                    const std::regex field("content-length: *([0-9]+)", std::regex::icase);
                    std::smatch match;
                    const std::string headText = request.substr(0, head);
                    if (std::regex_search(headText, match, field)) {
                        length = std::stoul(match[1]);
                    }
                }
                // The 4 is the blank line itself: with the head ending at 120 and a body of 30
                // bytes, the request is complete at 154. Reading it all matters, because closing a
                // TCP socket with unread data resets the connection, and the client could lose the
                // reply.
                if (head != std::string::npos && request.size() >= head + 4 + length) {
                    break;
                }
            }
            if (write(client, reply_.data(), reply_.size()) < 0) {
                ADD_FAILURE() << "cannot answer";
            }
            close(client);
        }
    }

    std::string reply_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    // Serve reads only reply_ and listener_, and neither changes while it runs, so no lock is
    // needed.
    std::thread thread_;
};

// The relay answers 202 only after its commit: a 202 whose body cannot be
// read (not JSON, without ids, cut short) is still queued, exit status 0,
// and never a status that invites a retry.
TEST_F(SmsRun, RelayAnswer202WhoseBodyCannotBeReadIsQueuedWithIdsUnknown) {
    // The declared lengths are exact except in the last case, which promises 100 bytes, sends 7
    // and closes. The third is valid JSON but holds one id for two recipients, so it cannot be
    // said whose it is.
    const struct {
        const char* name;
        std::string reply;
    } cases[] = {
        {"not json",
         "HTTP/1.1 202 Accepted\r\nContent-Length: 6\r\nConnection: close\r\n\r\n<html>"},
        {"no ids", "HTTP/1.1 202 Accepted\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}"},
        {"ids of one recipient",
         "HTTP/1.1 202 Accepted\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ids\":[7]}"},
        {"cut short",
         "HTTP/1.1 202 Accepted\r\nContent-Length: 100\r\nConnection: close\r\n\r\n{\"ids\":"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PlainHttpPeer relay(c.reply);
        // Run is not used here: the environment holds no login, password or gateway, which shows
        // that sending through the relay needs none of them.
        const Finished plain = RunProgram(
            {KALVEX_SMS_PATH, "send", "--relay", relay.Url(), "601234567,601234568", "x"},
            CleanEnvironment(home_));
        EXPECT_EQ(plain.exitStatus, 0) << plain.err;
        EXPECT_NE(plain.err.find("queued (ids unknown)"), std::string::npos) << plain.err;
        EXPECT_NE(plain.out.find("601234568: queued by the relay, id unknown"), std::string::npos)
            << plain.out;
        const Finished asJson = RunProgram(
            {KALVEX_SMS_PATH, "send", "--relay", relay.Url(), "601234567,601234568", "x", "--json"},
            CleanEnvironment(home_));
        EXPECT_EQ(asJson.exitStatus, 0) << asJson.err;
        // Every recipient still gets a line, with null in place of the id. This includes the case
        // with the id 7, which must not be given to either of them.
        EXPECT_EQ(asJson.out,
                  "{\"recipient\":\"601234567\",\"relay_id\":null,\"result\":\"queued\"}\n"
                  "{\"recipient\":\"601234568\",\"relay_id\":null,\"result\":\"queued\"}\n");
    }
    // Another status is no success.
    PlainHttpPeer failing("HTTP/1.1 500 Oops\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(RunProgram({KALVEX_SMS_PATH, "send", "--relay", failing.Url(), "601234567", "x"},
                         CleanEnvironment(home_))
                  .exitStatus,
              3);
}

}  // namespace
}  // namespace kalvex::test
