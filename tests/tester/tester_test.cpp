// KalvexApiDllTester end to end: the real program, the real library aimed at
// the real sandbox, and stand-in libraries for the failures of loading.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"
#include "process_locale.h"
#include "scratch_directory.h"
#include "tls_peer.h"

namespace kalvex {
namespace {

using test::EnvChanges;
using test::Finished;
using test::RunProgram;
using test::Sandbox;

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

std::vector<std::string> Matches(const std::string& text, const std::regex& pattern) {
    std::vector<std::string> found;
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
        found.push_back((*it)[1]);
    }
    return found;
}

// The tester with the library that `libraryDir` holds, in the "C" locale
// unless `env` says otherwise.
Finished RunTester(const std::string& libraryDir, EnvChanges env = {}) {
    env.emplace("LD_LIBRARY_PATH", libraryDir);
    env.emplace("LC_ALL", "C");
    env.emplace("KALVEX_LOGIN", std::nullopt);
    env.emplace("KALVEX_PASSWORD", std::nullopt);
    return RunProgram({KALVEX_TESTER_PATH}, env);
}

// The sandbox on the port the sandbox-aimed library expects (so the tests
// that use it run one after the other, in one process).
Sandbox StartSandbox() {
    mkdir(KALVEX_SANDBOX_STATE_DIR, 0700);
    return Sandbox(KALVEX_SANDBOX_PORT, {"--delivery-delay-ms", "7000"}, {},
                   KALVEX_SANDBOX_STATE_DIR);
}

TEST(TesterWithSandbox, AcceptedMessageIsPolledFiveTimesUntilDelivered) {
    Sandbox sandbox = StartSandbox();
    const Finished run = RunTester(KALVEX_SANDBOX_LIB_DIR);
    EXPECT_EQ(run.exitStatus, 0) << run.out;
    const std::vector<std::string> lines = Lines(run.out);
    ASSERT_EQ(lines.size(), 6u) << run.out;

    std::smatch sent;
    ASSERT_TRUE(std::regex_match(
        lines[0], sent, std::regex(R"(rc=0 cena=1\.25Kc kredit=98\.75Kc id=(\S{8,}) chyba=)")))
        << lines[0];
    std::vector<std::string> statuses;
    const std::regex delivery(
        R"(rc=0 status=([?1]) timestamp=(|\d{1,2}\.\d{1,2}\.\d{4} \d{1,2}:\d{2}:\d{2}) chyba=)");
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::smatch match;
        ASSERT_TRUE(std::regex_match(lines[i], match, delivery)) << lines[i];
        statuses.push_back(match[1]);
        EXPECT_EQ(match[2].length() == 0, match[1] == "?") << "a time only once delivered";
    }
    EXPECT_EQ(statuses.front(), "?");
    EXPECT_EQ(statuses.back(), "1");
    EXPECT_TRUE(std::is_sorted(
        statuses.begin(), statuses.end(),
        [](const std::string& a, const std::string& b) { return a == "?" && b == "1"; }))
        << "once delivered, always delivered";

    // Every query asked about the id that the send got.
    sandbox.Program().Stop();
    const std::string log = sandbox.Program().Errors();
    const std::vector<std::string> accepted = Matches(log, std::regex(R"(accepted id=(\S+))"));
    const std::vector<std::string> queried =
        Matches(log, std::regex(R"((?:pending|delivered) id=(\S+))"));
    ASSERT_EQ(accepted.size(), 1u) << log;
    EXPECT_EQ(accepted[0], sent[1].str());
    EXPECT_EQ(queried, std::vector<std::string>(5, accepted[0]));
}

TEST(TesterWithSandbox, WrongPasswordPrintsOneLineAndExitsWithTheCode) {
    Sandbox sandbox = StartSandbox();
    // "Neplatné přihlašovací údaje."
    const std::string refusal =
        "Neplatn\xE9 p\xF8ihla\x9Aovac\xED \xFA"
        "daje.";
    const Finished bytes = RunTester(KALVEX_SANDBOX_LIB_DIR, {{"KALVEX_PASSWORD", "wrong-secret"}});
    EXPECT_EQ(bytes.exitStatus, 7);
    EXPECT_EQ(bytes.out,
              "rc=7 cena=0.00Kc kredit=0.00Kc id= chyba=Velisto hl\xE1s\xED: " + refusal + "\n");

    // A UTF-8 terminal gets the same text converted, and numbers keep the point.
    if (!test::HasLocale("cs_CZ.UTF-8")) {
        GTEST_SKIP() << "the cs_CZ.UTF-8 locale is not on this machine "
                        "(scripts/install-deps.sh makes it): the UTF-8 terminal is left out";
    }
    const Finished utf8 = RunTester(
        KALVEX_SANDBOX_LIB_DIR, {{"KALVEX_PASSWORD", "wrong-secret"}, {"LC_ALL", "cs_CZ.UTF-8"}});
    EXPECT_EQ(utf8.exitStatus, 7);
    EXPECT_EQ(utf8.out,
              "rc=7 cena=0.00Kc kredit=0.00Kc id= chyba=Velisto hlásí: Neplatné přihlašovací "
              "údaje.\n");
    EXPECT_EQ(utf8.out.find("wrong-secret"), std::string::npos);
}

// A copy of the program with nothing beside it: its run path ($ORIGIN and
// ../lib) leads only into the scratch directory. Searched first, through
// LD_LIBRARY_PATH: an empty directory, and one whose libKalvexApiDll.so is not
// a library. The loader ends its search at the first file of that name it
// meets, so the second run cannot reach an installed copy in the system's
// directories; the first runs only when the system's search finds no copy.
TEST(Tester, WithoutALoadableLibraryPrintsTheMessageWithoutLineBreak) {
    const test::ScratchDirectory dir;
    ASSERT_FALSE(dir.Path().empty());
    const std::filesystem::path bin = dir.Path() + "/bin";
    const std::filesystem::path empty = dir.Path() + "/empty";
    const std::filesystem::path shadow = dir.Path() + "/shadow";
    for (const auto& sub : {bin, empty, shadow}) {
        std::filesystem::create_directory(sub);
    }
    const std::filesystem::path copy = bin / "KalvexApiDllTester";
    std::filesystem::copy_file(KALVEX_TESTER_PATH, copy);
    std::ofstream(shadow / "libKalvexApiDll.so") << "not a shared library\n";

    const Finished shadowed = RunProgram({copy.string()}, {{"LD_LIBRARY_PATH", shadow.string()}});
    EXPECT_EQ(shadowed.exitStatus, 1);
    EXPECT_EQ(shadowed.out, "Nelze nahrat knihovnu: libKalvexApiDll.so");

    void* installed = dlopen("libKalvexApiDll.so", RTLD_LAZY | RTLD_LOCAL);
    if (installed != nullptr) {
        dlclose(installed);
        std::cout << "[ NOTE     ] an installed libKalvexApiDll.so is in the system's search, "
                     "so the run without any library file is left out\n";
        return;
    }
    const Finished missing = RunProgram({copy.string()}, {{"LD_LIBRARY_PATH", empty.string()}});
    EXPECT_EQ(missing.exitStatus, 1);
    EXPECT_EQ(missing.out, "Nelze nahrat knihovnu: libKalvexApiDll.so");
}

TEST(Tester, LibraryWithoutDeliveryFunctionSendsNothing) {
    const std::string trace = "/tmp/kalvex-fake-trace-" + std::to_string(getpid());
    const Finished run = RunTester(FAKE_WITHOUT_DELIVERY_DIR, {{"FAKE_LIBRARY_TRACE", trace}});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "Knihovna libKalvexApiDll.so neobsahuje pozadovane funkce.");
    EXPECT_NE(access(trace.c_str(), F_OK), 0) << "SendSms was called";
}

TEST(Tester, CodeBeyondAnExitStatusStillExitsNonZero) {
    const Finished run = RunTester(FAKE_CODE_256_DIR);
    EXPECT_EQ(run.out, "rc=256 cena=0.00Kc kredit=0.00Kc id= chyba=fake \x9E\n");
    EXPECT_EQ(run.exitStatus, 255);
}

TEST(Tester, HelpExplainsTheSettings) {
    const Finished run = RunProgram({KALVEX_TESTER_PATH, "--help"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_NE(run.out.find("KALVEX_PASSWORD"), std::string::npos);
    EXPECT_NE(run.out.find("Exit status"), std::string::npos);
    // The loader's order: LD_LIBRARY_PATH, the run path, then the system's directories.
    const std::size_t environment = run.out.find("LD_LIBRARY_PATH");
    const std::size_t own = run.out.find("the program's own directory");
    const std::size_t system = run.out.find("the system's library directories");
    ASSERT_NE(system, std::string::npos) << run.out;
    EXPECT_LT(environment, own);
    EXPECT_LT(own, system);
}

// The replies of the test peer to the five delivery queries after an accepted message,
// the lines printed for them and the exit status: every query is made and printed
// whatever the one before returned, and the status is that of the fifth (255 for a code
// that an exit status cannot carry). The record is one for all calls, so a line shows
// what an earlier call left in a field that the later one does not write.
struct QueryRepliesRow {
    const char* name;
    std::vector<test::Reply> replies;     // one per query
    std::vector<std::string> queryLines;  // one per query
    int exitStatus;
};

const std::string kSendLine = "rc=0 cena=1.25Kc kredit=98.75Kc id=0123456789ab chyba=";

test::Reply Answer(const std::string& body) {
    return test::Reply::Http(200, "<?xml version=\"1.0\"?><response>" + body + "</response>");
}
test::Reply Pending() {
    return Answer("<id>0123456789ab</id><status>1</status>");
}
test::Reply Delivered() {
    return Answer(
        "<id>0123456789ab</id><status>0</status>"
        "<delivery_timestamp>20240301100512</delivery_timestamp>");
}
test::Reply Unknown() {
    return Answer("<message>Nezn\xE1m\xE9 id.</message>");
}
test::Reply Reset() {
    test::Reply reply;
    reply.end = test::Reply::End::Reset;
    return reply;
}

const std::string kDeliveredAt = "timestamp=1.3.2024 10:05:12";
const std::string kHttp500 = "chyba=nastala http chyba 500.";
const std::string kBroken = "chyba=nastala chyba komunikace 4.";

const QueryRepliesRow kQueryRows[] = {
    {"FailureInTheMiddle",
     {Pending(), test::Reply::Http(500, "busy"), Pending(), Delivered(), Delivered()},
     {"rc=0 status=? timestamp= chyba=", "rc=500 status=? timestamp= " + kHttp500,
      "rc=0 status=? timestamp= " + kHttp500, "rc=0 status=1 " + kDeliveredAt + " " + kHttp500,
      "rc=0 status=1 " + kDeliveredAt + " " + kHttp500},
     0},
    {"FifthBroken",
     {Delivered(), Delivered(), Delivered(), Delivered(), Reset()},
     {"rc=0 status=1 " + kDeliveredAt + " chyba=", "rc=0 status=1 " + kDeliveredAt + " chyba=",
      "rc=0 status=1 " + kDeliveredAt + " chyba=", "rc=0 status=1 " + kDeliveredAt + " chyba=",
      "rc=4 status=1 " + kDeliveredAt + " " + kBroken},
     4},
    {"EveryQueryBroken",
     {Reset(), Reset(), Reset(), Reset(), Reset()},
     {"rc=4 status= timestamp= " + kBroken, "rc=4 status= timestamp= " + kBroken,
      "rc=4 status= timestamp= " + kBroken, "rc=4 status= timestamp= " + kBroken,
      "rc=4 status= timestamp= " + kBroken},
     4},
    {"FifthHttpStatusBeyondAnExitStatus",
     {Pending(), Pending(), Pending(), Pending(), test::Reply::Http(404, "")},
     {"rc=0 status=? timestamp= chyba=", "rc=0 status=? timestamp= chyba=",
      "rc=0 status=? timestamp= chyba=", "rc=0 status=? timestamp= chyba=",
      "rc=404 status=? timestamp= chyba=nastala http chyba 404."},
     255},
    {"FifthHttpStatusWithinAnExitStatus",
     {Pending(), Pending(), Pending(), Pending(), test::Reply::Http(201, "")},
     {"rc=0 status=? timestamp= chyba=", "rc=0 status=? timestamp= chyba=",
      "rc=0 status=? timestamp= chyba=", "rc=0 status=? timestamp= chyba=",
      "rc=201 status=? timestamp= chyba=nastala http chyba 201."},
     201},
    {"BrokenThenRefusedIsStillZero",
     {Reset(), Pending(), Pending(), Pending(), Unknown()},
     {"rc=4 status= timestamp= " + kBroken, "rc=0 status=? timestamp= " + kBroken,
      "rc=0 status=? timestamp= " + kBroken, "rc=0 status=? timestamp= " + kBroken,
      "rc=0 status=- timestamp= chyba=Velisto hl\xE1s\xED: Nezn\xE1m\xE9 id."},
     0},
};

TEST(TesterWithPeer, EveryQueryIsMadeAndTheFifthGivesTheExitStatus) {
    const test::TestPki& pki = test::TestPki::Get();
    std::ofstream(KALVEX_PEER_CA_FILE) << pki.ca.certPem;
    for (const QueryRepliesRow& row : kQueryRows) {
        SCOPED_TRACE(row.name);
        test::PeerOptions options;
        options.port = KALVEX_PEER_PORT;
        test::TlsPeer peer(options);
        std::vector<test::Reply> replies = {
            Answer("<id>0123456789ab</id><send_at>20240301100000</send_at>"
                   "<recipient>420603000000</recipient><price>1.25</price><credit>98.75</credit>")};
        replies.insert(replies.end(), row.replies.begin(), row.replies.end());
        peer.SetReplies(replies);

        const Finished run =
            RunProgram({KALVEX_SHORT_PAUSE_TESTER_PATH}, {{"LD_LIBRARY_PATH", KALVEX_PEER_LIB_DIR},
                                                          {"LC_ALL", "C"},
                                                          {"KALVEX_LOGIN", std::nullopt},
                                                          {"KALVEX_PASSWORD", std::nullopt}});
        std::vector<std::string> expected = {kSendLine};
        expected.insert(expected.end(), row.queryLines.begin(), row.queryLines.end());
        EXPECT_EQ(Lines(run.out), expected);
        EXPECT_EQ(run.exitStatus, row.exitStatus);

        const auto requests = peer.Requests();
        ASSERT_EQ(requests.size(), 6u) << "a send and five queries";
        EXPECT_EQ(requests[0].requestLine,
                  "POST /apixml30/receiver?login=kiwi&password=kiwi HTTP/1.1");
        for (std::size_t i = 1; i < requests.size(); ++i) {
            EXPECT_EQ(requests[i].requestLine,
                      "POST /apixml30/sender?login=kiwi&password=kiwi&act=get_delivery_report"
                      "&id=0123456789ab HTTP/1.1");
        }
    }
}

}  // namespace
}  // namespace kalvex
