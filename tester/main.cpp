// KalvexApiDllTester: loads libKalvexApiDll.so at run time, sends a sample
// message and asks five times, five seconds apart, for its delivery report.

#include <KalvexApi/KalvexApi.h>
#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "terminal_text.h"

namespace {

constexpr const char* kLibraryName = "libKalvexApiDll.so";
constexpr const char* kRecipient = "603000000";
constexpr const char* kText = "Testovaci SMS...";
constexpr int kDeliveryQueries = 5;
// The pause before each delivery query, set by the build: five seconds in the
// program as shipped, a short one in the suite's copy.
constexpr std::chrono::milliseconds kPause{KALVEX_TESTER_PAUSE_MS};

SendSmsFunction sendSms = nullptr;
GetDeliveryInfoFunction getDeliveryInfo = nullptr;

// The recipient, the text, the number of queries and the pause are written out by hand, so a
// change to the constants above needs one here too.
constexpr const char* kUsage =
    "Usage: KalvexApiDllTester [--help]\n"
    "\n"
    "Loads libKalvexApiDll.so from the first place that holds it, in this order:\n"
    "  1. the directories in LD_LIBRARY_PATH\n"
    "  2. the program's own directory, then beside it ../" KALVEX_INSTALL_LIBDIR
    "\n"
    "     and ../" KALVEX_TESTER_LIBRARY_DIR
    "\n"
    "  3. the system's library directories (the ldconfig cache, then the defaults)\n"
    "Sends \"Testovaci SMS...\" to 603000000 and, once it is accepted, asks five\n"
    "times, five seconds apart, for its delivery report. One line is printed per\n"
    "call.\n"
    "\n"
    "Options:\n"
    "  -h, --help        this text\n"
    "\n"
    "Settings (environment):\n"
    "  KALVEX_LOGIN      login of the gateway account (default: kiwi)\n"
    "  KALVEX_PASSWORD   password of the account (default: kiwi); never printed\n"
    "\n"
    "Exit status: 1 when the library or one of its functions cannot be found; 2 for\n"
    "an argument other than -h or --help; otherwise the result code of the last call\n"
    "(0 for success), or 255 for a code outside 0-255 (an HTTP status, say), which\n"
    "the exit status cannot carry.\n";

// A variable that is set but empty counts as set: the fallback is for a missing one only.
std::string Setting(const char* name, const char* fallback) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : fallback;
}

// A message without a line break, flushed before the process ends.
[[noreturn]] void Fail(const char* format) {
    // `format` must hold exactly one %s, which takes the library's name.
    std::printf(format, kLibraryName);
    std::fflush(stdout);
    std::exit(1);
}

// An exit status keeps only the low 8 bits: 256 would come out as 0 and look like success. So 404
// and -1 both give 255, while 7 stays 7.
int ExitStatus(std::int32_t code) {
    return code >= 0 && code <= 255 ? code : 255;
}

}  // namespace

int main(int argc, char** argv) {
    // Any argument ends the run before anything is loaded or sent, and only the first one is
    // looked at.
    if (argc > 1) {
        const bool help = std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0;
        std::fputs(kUsage, help ? stdout : stderr);
        return help ? 0 : 2;
    }
    const std::string login = Setting("KALVEX_LOGIN", "kiwi");
    const std::string password = Setting("KALVEX_PASSWORD", "kiwi");
    const kalvex::tester::TerminalText shown;

    // RTLD_NOW resolves the library's undefined functions here, so a missing one fails the load
    // and not a later call. The library is never closed, which keeps the two function pointers
    // valid to the end.
    void* library = dlopen(kLibraryName, RTLD_NOW);
    if (library == nullptr) {
        Fail("Nelze nahrat knihovnu: %s");
    }
    sendSms = reinterpret_cast<SendSmsFunction>(dlsym(library, "SendSms"));
    getDeliveryInfo = reinterpret_cast<GetDeliveryInfoFunction>(dlsym(library, "GetDeliveryInfo"));
    // Both are checked before either is used, so no message goes out when its delivery could not
    // be asked for.
    if (sendSms == nullptr || getDeliveryInfo == nullptr) {
        Fail("Knihovna %s neobsahuje pozadovane funkce.");
    }

    SmsInfo info;
    std::int32_t code = sendSms(login, password, kRecipient, kText, &info);
    std::printf("rc=%i cena=%.2fKc kredit=%.2fKc id=%s chyba=%s\n", code, info.price, info.credit,
                shown(info.id).c_str(), shown(info.error).c_str());
    // Shown at once even when stdout is a pipe, not held back through the pauses.
    std::fflush(stdout);
    if (code == 0) {
        for (int query = 0; query < kDeliveryQueries; ++query) {
            std::this_thread::sleep_for(kPause);
            // Each query overwrites `code` and a failure does not end the loop, so the last one
            // decides the exit status: four failures and then a 0 exit with 0.
            code = getDeliveryInfo(login, password, info.id, &info);
            std::printf("rc=%i status=%s timestamp=%s chyba=%s\n", code, shown(info.status).c_str(),
                        shown(info.timestamp).c_str(), shown(info.error).c_str());
            std::fflush(stdout);
        }
    }
    return ExitStatus(code);
}
