// KalvexApiDllTester end to end: the real program, the real library aimed at
// the real sandbox, and stand-in libraries for the failures of loading.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.h"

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
    const Finished utf8 = RunTester(
        KALVEX_SANDBOX_LIB_DIR, {{"KALVEX_PASSWORD", "wrong-secret"}, {"LC_ALL", "cs_CZ.UTF-8"}});
    EXPECT_EQ(utf8.exitStatus, 7);
    EXPECT_EQ(utf8.out,
              "rc=7 cena=0.00Kc kredit=0.00Kc id= chyba=Velisto hlásí: Neplatné přihlašovací "
              "údaje.\n");
    EXPECT_EQ(utf8.out.find("wrong-secret"), std::string::npos);
}

TEST(Tester, WithoutTheLibraryPrintsTheMessageWithoutLineBreak) {
    // A copy of the program in a directory of its own: nothing beside it.
    char dir[] = "/tmp/kalvex-tester-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string copy = std::string(dir) + "/KalvexApiDllTester";
    {
        std::ifstream in(KALVEX_TESTER_PATH, std::ios::binary);
        std::ofstream out(copy, std::ios::binary);
        out << in.rdbuf();
    }
    chmod(copy.c_str(), 0755);
    const Finished run = RunProgram({copy}, {{"LD_LIBRARY_PATH", dir}});
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(run.out, "Nelze nahrat knihovnu: libKalvexApiDll.so");
    unlink(copy.c_str());
    rmdir(dir);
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
}

}  // namespace
}  // namespace kalvex
