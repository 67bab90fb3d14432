// kalvex_bench: the cost of one library call against the sandbox gateway on
// loopback, beside the same exchange made by bare libcurl, OpenSSL alone,
// the curl program and Python; then throughput over threads and memory over
// many calls. Prints one report; scripts/bench.sh starts the sandbox first.
#include <curl/curl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bare_curl.h"
#include "contenders.h"
#include "exchange.h"
#include "external_clients.h"
#include "library_client.h"
#include "memory_run.h"
#include "openssl_probes.h"
#include "raw_tls.h"
#include "report.h"
#include "samples.h"
#include "throughput.h"

namespace {

using namespace kalvex::bench;
using std::chrono::milliseconds;

// Compares the library with other HTTPS clients and prints tables and verdicts. main parses the
// options and then prints the build's port and state directory, acts as the memory child or calls
// Run. Run checks that the sandbox answers, builds lists of contenders whose closures refer to one
// Clients object, and lets RunRounds fill in their samples. The printing functions read those
// samples by contender id, with zero standing for a client that was not measured. Whether the
// system store trusts the sandbox has to be settled before the lists are built, because it decides
// which contenders get something to run.
constexpr const char* kUsage =
    "usage: kalvex_bench [--ca FILE] [--quick] [--memory-calls N] [--curl PATH] [--python PATH]\n"
    "       kalvex_bench --print-config\n"
    "Measures calls against a sandbox already listening on localhost at the port\n"
    "the benchmark libraries were built for; scripts/bench.sh starts it.\n";

struct Settings {
    std::string caFile = std::string(KALVEX_BENCH_STATE_DIR) + "/ca.pem";
    std::string curl = "/usr/bin/curl";
    std::string python = "/usr/bin/python3";
    bool quick = false;  // a short run while developing
    bool printConfig = false;
    int memoryCalls = 10000;
    std::string memoryChildLibrary;  // set: this process is the memory run's child
};

// Walks the arguments once; an option with a value takes the next argument through ++i. An option
// that lacks its value fails the hasValue test and ends in the last branch, just as an unknown
// word does. --memory-child, which the usage text leaves out, comes from MeasureMemory when it
// starts this program again.
std::optional<Settings> ParseSettings(int argc, char** argv) {
    Settings settings;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--print-config") {
            settings.printConfig = true;
        } else if (arg == "--quick") {
            settings.quick = true;
        } else if (arg == "--ca" && hasValue) {
            settings.caFile = argv[++i];
        } else if (arg == "--curl" && hasValue) {
            settings.curl = argv[++i];
        } else if (arg == "--python" && hasValue) {
            settings.python = argv[++i];
        } else if (arg == "--memory-calls" && hasValue) {
            settings.memoryCalls = std::atoi(argv[++i]);
        } else if (arg == "--memory-child" && hasValue) {
            settings.memoryChildLibrary = argv[++i];
        } else {
            return std::nullopt;
        }
    }
    // atoi gives 0 for text that is not a number, so such a value is turned down here too. The
    // lower bound lets the memory run reach call 1000, whose resident size PrintTargets takes as
    // its base.
    if (settings.memoryCalls < 1000 || settings.memoryCalls > 100000) {
        return std::nullopt;
    }
    return settings;
}

// Takes the first processor's entry. The value starts two characters after the colon, past the
// blank, so "model name : Foo 3000" gives "Foo 3000".
std::string CpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        if (line.rfind("model name", 0) == 0) {
            const std::size_t colon = line.find(':');
            return colon == std::string::npos ? line : line.substr(colon + 2);
        }
    }
    return "unknown CPU";
}

// curl_version_info and OpenSSL_version describe the libraries this process runs with, not the
// headers it was compiled against. tlsVersion comes from the first exchange Run makes.
void PrintMachine(std::ostream& out, const std::string& tlsVersion) {
    const curl_version_info_data* curl = curl_version_info(CURLVERSION_NOW);
    out << "machine: " << sysconf(_SC_NPROCESSORS_ONLN) << " CPUs online, " << CpuModel() << '\n'
        << "libcurl " << curl->version << " (" << curl->ssl_version << "), "
        << OpenSSL_version(OPENSSL_VERSION) << '\n'
        << "sandbox: https://localhost:" << KALVEX_BENCH_PORT << ", " << tlsVersion
        << ", HTTP/1.1; every call a fresh connection with a full handshake\n\n";
}

// ---- the clients compared --------------------------------------------------

struct Clients {
    // The contenders' closures hold a reference to this object, so it must stay in place and
    // outlive them. Run fills it by position, so the order of the fields here and of the values
    // there must agree.
    Exchange exchange;
    std::string caFile;
    bool systemTrusted = false;  // the system store trusts the sandbox's CA
    const LoadedLibrary* systemLibrary = nullptr;
    const LoadedLibrary* oneCaLibrary = nullptr;
    std::string sentId;  // a message the sandbox knows
    RawTlsClient freshContext;
    RawTlsClient keptContext;
    // One record reused by the in-process library calls, which take turns; the throughput runs
    // give each thread its own instead.
    SmsInfo info;
    // These two are summed over the batches in ProgramContenders and become the notes of P1 and P2
    // once the rounds are over.
    std::size_t pythonFreshResumed = 0;
    std::size_t pythonKeptResumed = 0;
};

// The shape of the per-call measurement: in-process clients call once per
// round, each in turn; the programs run in rounds of their own, a batch each.
struct Plan {
    int inProcessRounds;  // calls of each fast in-process client
    int slowEvery;        // the slow in-process client joins every so many rounds
    int programRounds;
    int programCalls;  // curl program runs per round
    int pythonSlowCalls;
    int pythonFastCalls;
};

// The values follow the order of Plan's fields. A quick run has 60 rounds with the slow client in
// every fifth, so 12 calls of it, and 4 rounds of 2 curl program runs, 8 in all.
Plan PlanFor(bool quick) {
    // Full: 300 calls of each fast client, 60 of each slow one, 40 runs of
    // the curl program.
    return quick ? Plan{60, 5, 4, 2, 3, 15} : Plan{300, 5, 20, 2, 3, 15};
}

const std::string kSystem = "system (hashed dir)";
const std::string kOneCa = "sandbox CA file";
const std::string kBundle = "default (bundle)";
const std::string kUntrusted = "not run: sandbox CA not in the system store";

using BatchRun = std::function<std::optional<Samples>(const Budget&)>;

// Adapts a single call to a batch. The closure keeps its own copy of `call`, and the result always
// holds samples, so an in-process client never reports a batch as not run.
BatchRun InProcess(std::function<bool()> call) {
    return [call](const Budget& batch) { return std::optional<Samples>(Measure(batch, call)); };
}

// `run`, or nothing when the system store does not trust the sandbox.
BatchRun IfSystemTrusted(const Clients& c, BatchRun run) {
    // The empty function is the sign Make looks for to mark the contender as not run.
    return c.systemTrusted ? std::move(run) : nullptr;
}

Contender Make(std::string id, std::string exchange, std::string trust, std::string note,
               BatchRun run, Budget perRound, int every = 1) {
    // This test has to come before `run` is moved into the result, since a moved-from
    // std::function can no longer be relied on to tell. The caller's note gives way to the reason.
    if (!run) {
        note = kUntrusted;
    }
    return {std::move(id),   std::move(exchange), std::move(trust),
            std::move(note), std::move(run),      perRound,
            every,           std::nullopt};
}

// The ids matter beyond the table: PrintContenders divides by C2 and L1, PrintTargets looks up
// several by name, and the first letter sets the groups. c.systemTrusted is read here and must be
// final by now, while c.sentId is read later, when the calls are made.
std::vector<Contender> InProcessContenders(Clients& c, const Plan& plan) {
    // One call a turn, so a slow spell of the machine falls on the clients alike rather than on
    // one client's whole batch.
    const Budget one{0, 1, milliseconds(1000)};
    const std::string bare = "bare libcurl, fresh handle";
    return {
        Make("L1", "library SendSms", kSystem, "",
             IfSystemTrusted(c, InProcess([&c] { return c.systemLibrary->SendOne(c.info); })), one),
        Make("L2", "library SendSms", kOneCa, "",
             InProcess([&c] { return c.oneCaLibrary->SendOne(c.info); }), one),
        Make("L3", "library GetDeliveryInfo", kSystem, "",
             IfSystemTrusted(
                 c, InProcess([&c] { return c.systemLibrary->ReportOne(c.sentId, c.info); })),
             one),
        Make("L4", "library GetDeliveryInfo", kOneCa, "",
             InProcess([&c] { return c.oneCaLibrary->ReportOne(c.sentId, c.info); }), one),
        Make("C1", bare, kBundle, "the straightforward client",
             IfSystemTrusted(c, InProcess([&c] {
                                 return BareCurlExchange(c.exchange, CurlTrust::Default, "");
                             })),
             one, plan.slowEvery),
        Make("C2", bare, kOneCa, "the one-CA floor",
             InProcess([&c] { return BareCurlExchange(c.exchange, CurlTrust::CaFile, c.caFile); }),
             one),
        Make("C3", bare, "hashed dir (CAPATH)", "",
             IfSystemTrusted(c, InProcess([&c] {
                                 return BareCurlExchange(c.exchange, CurlTrust::CaPath,
                                                         kSystemCertDirectory);
                             })),
             one),
        Make("O1", "OpenSSL only, fresh SSL_CTX", kOneCa, "",
             InProcess([&c] { return c.freshContext.ExchangeOnce(c.exchange, nullptr); }), one),
        Make("O2", "OpenSSL only, one SSL_CTX kept", kOneCa, "SSL_CTX and store made once",
             InProcess([&c] { return c.keptContext.ExchangeOnce(c.exchange, nullptr); }), one),
    };
}

// The curl and Python paths are copied into the closures, which outlive this call; only `c` is
// held by reference.
std::vector<Contender> ProgramContenders(Clients& c, const Plan& plan, const std::string& curlPath,
                                         const std::string& python) {
    auto pythonRun = [&c, python](bool kept) {
        return [&c, python, kept](const Budget& batch) {
            // Resumed sessions are added to the variant's counter even when the batch reports a
            // problem, while the samples of such a batch are dropped.
            const PythonRun run = MeasurePythonHttpClient(c.exchange, batch, kept, python,
                                                          KALVEX_BENCH_PYTHON_SCRIPT);
            (kept ? c.pythonKeptResumed : c.pythonFreshResumed) += run.resumed;
            return run.problem.empty() ? std::optional<Samples>(run.samples) : std::nullopt;
        };
    };
    return {
        Make("X1", "curl program per message", kBundle, "whole process",
             IfSystemTrusted(c,
                             [&c, curlPath](const Budget& batch) {
                                 return std::optional<Samples>(
                                     MeasureCurlProgram(c.exchange, batch, curlPath));
                             }),
             Budget{0, plan.programCalls, milliseconds(2000)}),
        Make("X2", "kalvex-sms send per message", kSystem, "whole process",
             IfSystemTrusted(c,
                             [](const Budget& batch) {
                                 return std::optional<Samples>(MeasureSmsProgram(
                                     batch, KALVEX_BENCH_SMS_PROGRAM, KALVEX_BENCH_PORT));
                             }),
             Budget{0, plan.programCalls, milliseconds(2000)}),
        Make("P1", "Python http.client, fresh SSLContext", kBundle, "",
             IfSystemTrusted(c, pythonRun(false)),
             Budget{1, plan.pythonSlowCalls, milliseconds(2000)}),
        Make("P2", "Python http.client, one SSLContext", kBundle, "",
             IfSystemTrusted(c, pythonRun(true)),
             Budget{1, plan.pythonFastCalls, milliseconds(2000)}),
    };
}

// An id that is not in the list gives the first entry, so callers must pass ids built above, and
// the list must not be empty.
const Contender& Find(const std::vector<Contender>& all, const std::string& id) {
    for (const Contender& contender : all) {
        if (contender.id == id) {
            return contender;
        }
    }
    return all.front();
}

// Zero means not measured. Callers test for it before they divide or judge a target.
double WallOf(const Contender& contender) {
    return contender.all ? contender.all->MedianWallMs() : 0.0;
}

double CpuOf(const Contender& contender) {
    return contender.all ? contender.all->MedianCpuMs() : 0.0;
}

void PrintContenders(std::ostream& out, const std::vector<Contender>& all) {
    TextTable table({"row", "exchange", "trust store", ">calls", ">fail", ">wall ms", ">p90 ms",
                     ">CPU ms", ">wall/floor", ">CPU/floor", ">wall/L1", "note"});
    // C2 is the floor for wall and CPU time alike: a median of 3.00 ms beside a floor of 2.00 ms
    // gives a ratio of 1.5.
    const double floorWall = WallOf(Find(all, "C2"));
    const double floorCpu = CpuOf(Find(all, "C2"));
    const double libraryWall = WallOf(Find(all, "L1"));
    // A base of zero belongs to a client that was not measured; the column then shows a dash
    // instead of a division by zero.
    auto ratio = [](double value, double base) { return base > 0 ? Times(value / base) : "-"; };
    char group = 0;
    for (const Contender& c : all) {
        // A rule separates groups by the first letter of the id, so entries of one letter must
        // stay together in the list. The initial 0 keeps a rule from the top of the table.
        if (group != 0 && c.id[0] != group) {
            table.AddRule();
        }
        group = c.id[0];
        // An unmeasured client keeps its row: dashes fill the eight number columns so that the
        // note still lands in the last one.
        if (!c.all) {
            table.AddRow({c.id, c.exchange, c.trust, "-", "-", "-", "-", "-", "-", "-", "-",
                          c.note.empty() ? "did not run" : c.note});
            continue;
        }
        const Samples& s = *c.all;
        table.AddRow({c.id, c.exchange, c.trust, std::to_string(s.Calls()),
                      std::to_string(s.failures), Fixed(s.MedianWallMs(), 2),
                      Fixed(s.WallPercentileMs(0.9), 2), Fixed(s.MedianCpuMs(), 2),
                      ratio(s.MedianWallMs(), floorWall), ratio(s.MedianCpuMs(), floorCpu),
                      ratio(s.MedianWallMs(), libraryWall), c.note});
    }
    table.Print(out);
}

// ---- throughput and memory -------------------------------------------------

struct ThroughputClient {
    std::string name;
    ThreadCall call;
    std::vector<Throughput> runs;  // at 1, 2, 4 and 8 threads
};

// Throughput of the library beside OpenSSL alone with a fresh SSL_CTX per
// call and with one SSL_CTX kept, which shows where the cost of more threads
// lies. Returns the library's runs.
std::vector<Throughput> PrintThroughput(std::ostream& out, Clients& c, const std::string& trust,
                                        bool quick) {
    // The same choice as Run makes for `trust`, so the printed label matches the library under
    // test.
    const LoadedLibrary& library = c.systemTrusted ? *c.systemLibrary : *c.oneCaLibrary;
    // The library has to stay first, because the runs returned at the end are those of the first
    // client.
    std::vector<ThroughputClient> clients = {
        {"library SendSms", [&library](SmsInfo& info) { return library.SendOne(info); }, {}},
        {"OpenSSL only, fresh SSL_CTX",
         [&c](SmsInfo&) { return c.freshContext.ExchangeOnce(c.exchange, nullptr); },
         {}},
        {"OpenSSL only, one SSL_CTX kept",
         [&c](SmsInfo&) { return c.keptContext.ExchangeOnce(c.exchange, nullptr); },
         {}},
    };
    const milliseconds time(quick ? 700 : 2000);
    // With the thread count outside and the clients inside, the three are measured one after
    // another at the same count. Each `runs` ends up in the order 1, 2, 4, 8, which the table and
    // PrintTargets rely on.
    for (const int threads : {1, 2, 4, 8}) {
        for (ThroughputClient& client : clients) {
            client.runs.push_back(MeasureThroughput(client.call, threads, 3000, time));
        }
    }
    out << "\nThroughput: calls at once from 1 to 8 threads, each thread with its own record;\n"
           "the library trusts the "
        << trust << ", OpenSSL alone the sandbox CA file\n";
    TextTable table({"client", ">threads", ">calls", ">fail", ">calls/s", ">speed-up",
                     ">per thread", ">call ms", ">CPU ms/call"});
    for (const ThroughputClient& client : clients) {
        // Comparing addresses finds the first client; it works because the loop variable is a
        // reference and not a copy.
        if (&client != &clients.front()) {
            table.AddRule();
        }
        for (const Throughput& t : client.runs) {
            // The first run, at one thread, is the base. With 100 calls/s there and 320 at 4
            // threads, the speed-up is 3.2 and the share per thread 80%.
            const double base = client.runs.front().CallsPerSecond();
            const double speedUp = base > 0 ? t.CallsPerSecond() / base : 0.0;
            table.AddRow({client.name, std::to_string(t.threads), std::to_string(t.calls),
                          std::to_string(t.failures), Fixed(t.CallsPerSecond(), 0), Times(speedUp),
                          Fixed(speedUp / t.threads * 100, 0) + "%", Fixed(t.medianCallMs, 2),
                          Fixed(t.cpuMsPerCall, 2)});
        }
    }
    table.Print(out);
    return clients.front().runs;
}

// A file that cannot be opened gives an empty string, for which ParseCertificate then returns
// false.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The OpenSSL steps each call repeats, on their own: which of them stop
// scaling when several threads make them at once.
void PrintOpenSslSteps(std::ostream& out, const Clients& c, bool quick) {
    // The closures below hold caPem and lookup by reference and run on several threads at once, so
    // both are const and live until the last measurement is over.
    const std::string caPem = ReadFile(c.caFile);
    const IssuerLookup lookup(caPem, kSystemCertDirectory);
    struct Step {
        std::string name;
        ThreadCall call;
    };
    // Parsing must stay first, since bestParseRate is taken from the first step's runs.
    std::vector<Step> steps = {
        {"parse the CA certificate (PEM_read_bio_X509)",
         [&caPem](SmsInfo&) { return ParseCertificate(caPem); }},
        {"make and free a client SSL_CTX (SSL_CTX_new)",
         [](SmsInfo&) { return MakeClientContext(); }},
    };
    if (c.systemTrusted) {
        steps.push_back({"find the CA in " + std::string(kSystemCertDirectory) +
                             " with a fresh store (X509_STORE_CTX_get_by_subject)",
                         [&lookup](SmsInfo&) { return lookup(); }});
    }
    out << "\nOpenSSL steps of every call, on their own, from 1 to 8 threads\n";
    TextTable table({"step", ">threads", ">fail", ">steps/s", ">speed-up", ">CPU us/step"});
    const milliseconds time(quick ? 300 : 1000);
    double bestParseRate = 0.0;
    for (const Step& step : steps) {
        if (&step != &steps.front()) {
            table.AddRule();
        }
        double base = 0.0;
        for (const int threads : {1, 2, 4, 8}) {
            const Throughput t = MeasureThroughput(step.call, threads, 1000000, time);
            // The one-thread pass comes first and sets the base; the later passes keep it.
            base = threads == 1 ? t.CallsPerSecond() : base;
            if (&step == &steps.front()) {
                bestParseRate = std::max(bestParseRate, t.CallsPerSecond());
            }
            // CPU time goes from milliseconds to microseconds here: 0.05 becomes 50.0.
            table.AddRow({step.name, std::to_string(threads), std::to_string(t.failures),
                          Fixed(t.CallsPerSecond(), 0),
                          base > 0 ? Times(t.CallsPerSecond() / base) : "-",
                          Fixed(t.cpuMsPerCall * 1000, 1)});
        }
    }
    table.Print(out);
    // Two parses a call make the bound half the best rate: 20000 parses per second allow about
    // 10000 calls per second.
    out << "Each fresh call parses two certificates (the server's and its CA). Parsing reached at\n"
           "most "
        << Fixed(bestParseRate, 0)
        << "/s at any number of threads, which bounds a process at about "
        << Fixed(bestParseRate / 2, 0) << " calls/s.\n";
}

MemoryRun PrintMemory(std::ostream& out, const std::string& libraryPath, const std::string& trust,
                      int calls) {
    // Waits for the child to end. When no report came back, the table has no rows for call counts,
    // and the sentence shows the initial values, 0 calls made and -1 failed.
    const MemoryRun memory = MeasureMemory(libraryPath, calls);
    out << "\nMemory: " << memory.made << " calls through the library (" << trust
        << "), SendSms and GetDeliveryInfo in turn, in a process of their own; " << memory.failed
        << " failed\n";
    TextTable table({">after calls", ">VmRSS KiB"});
    // The map is ordered by its key, so the rows go up from the size before the first call.
    for (const auto& [after, kib] : memory.rssKib) {
        table.AddRow({std::to_string(after), std::to_string(kib)});
    }
    table.AddRow({"peak (VmHWM)", std::to_string(memory.hwmKib)});
    table.Print(out);
    return memory;
}

// ---- targets ---------------------------------------------------------------

class Targets {
  public:
    Targets() : table_({"target", "measured", "verdict"}) {}
    // An empty `met` means there was nothing to judge, which is kept apart from a missed target.
    void Add(const std::string& target, const std::string& measured, std::optional<bool> met) {
        table_.AddRow({target, measured, !met ? "not measured" : (*met ? "met" : "NOT MET")});
    }
    void Print(std::ostream& out) const { table_.Print(out); }

  private:
    TextTable table_;
};

void PrintTargets(std::ostream& out, const std::vector<Contender>& all,
                  const std::vector<Throughput>& runs, const MemoryRun& memory, int memoryCalls) {
    out << "\nTargets (L1 = library SendSms with the system store)\n";
    Targets targets;
    // Zero when the system store does not trust the sandbox; `over` then gives nothing, and the
    // targets built on it read "not measured".
    const double l1 = WallOf(Find(all, "L1"));
    // `id`'s median wall time over L1's, when both were measured.
    auto over = [&](const std::string& id) -> std::optional<double> {
        const double wall = WallOf(Find(all, id));
        return l1 > 0 && wall > 0 ? std::optional<double>(wall / l1) : std::nullopt;
    };
    auto ms = [](double value) { return Fixed(value, 2) + " ms"; };
    auto compare = [&](const std::string& id) {
        return "L1 " + ms(l1) + ", " + id + " " + ms(WallOf(Find(all, id)));
    };
    // `over` gives C2/L1 but the target is about L1/C2, hence the reciprocal: L1 at 2.20 ms and C2
    // at 2.00 ms make 1.1, within the limit of 1.2.
    const auto floor = over("C2");
    targets.Add("L1 at most 1.2x the one-CA floor C2",
                floor ? compare("C2") + ": " + Times(1.0 / *floor) : "-",
                floor ? std::optional<bool>(1.0 / *floor <= 1.2) : std::nullopt);
    // Here the ratio is used as it comes: C1 at 20.00 ms against L1 at 2.00 ms is 10 times, enough
    // for the 8 asked for. X1 below works the same way.
    const auto bare = over("C1");
    targets.Add("L1 at least 8x faster than bare libcurl C1",
                bare ? compare("C1") + ": " + Times(*bare) + " faster" : "-",
                bare ? std::optional<bool>(*bare >= 8.0) : std::nullopt);
    const auto program = over("X1");
    targets.Add("L1 at least 15x faster than the curl program X1",
                program ? compare("X1") + ": " + Times(*program) + " faster" : "-",
                program ? std::optional<bool>(*program >= 15.0) : std::nullopt);
    // This target does not involve L1, so the two programs are compared directly: X1 at 15.00 ms
    // and X2 at 2.40 ms give 0.16, under the limit of 0.2.
    const double x1 = WallOf(Find(all, "X1"));
    const double x2 = WallOf(Find(all, "X2"));
    targets.Add("kalvex-sms X2 at most 0.2x the curl program X1 per message",
                x1 > 0 && x2 > 0 ? "X1 " + ms(x1) + ", X2 " + ms(x2) + ": " + Times(x2 / x1) : "-",
                x1 > 0 && x2 > 0 ? std::optional<bool>(x2 <= 0.2 * x1) : std::nullopt);
    // The verdict tests P2/L1 against 1, while the text shows the reciprocal, L1's time as a
    // multiple of P2's.
    const auto python = over("P2");
    targets.Add("L1 no slower than Python with one SSLContext P2",
                python ? compare("P2") + ": L1 takes " + Times(1.0 / *python) : "-",
                python ? std::optional<bool>(*python >= 1.0) : std::nullopt);
    // Needs the four runs, each compared with the one before. Rates of 100, 130, 170 and 220 pass,
    // since the steps ask for 125, 162.5 and 212.5. Rates of 100, 200, 220 and 400 miss at the
    // third, which would have to reach 250, although the overall gain is 4 times.
    bool grows = runs.size() == 4;
    for (std::size_t i = 1; i < runs.size(); ++i) {
        grows = grows && runs[i].CallsPerSecond() >= 1.25 * runs[i - 1].CallsPerSecond();
    }
    std::string scaling = "-";
    if (!runs.empty() && runs.front().CallsPerSecond() > 0) {
        // The figure shown spans the whole range, while the verdict rests on the single steps. A
        // gain of 4 times is printed with 50% per thread.
        const double speedUp = runs.back().CallsPerSecond() / runs.front().CallsPerSecond();
        scaling =
            Times(speedUp) + " at 8 threads (" + Fixed(speedUp / 8 * 100, 0) + "% per thread)";
    }
    targets.Add("throughput grows at every doubling of threads to 8 (>= 1.25x)", scaling, grows);
    // The child reports these sizes only if it got that far before its deadline, and `at` throws
    // on a missing key, so both are checked first. In a quick run both keys are 1000 and the
    // growth is 0.
    const bool measured = memory.rssKib.count(1000) != 0 && memory.rssKib.count(memoryCalls) != 0;
    const long growth = measured ? memory.rssKib.at(memoryCalls) - memory.rssKib.at(1000) : 0;
    // Sizes are in KiB, so 1024 is the 1 MiB limit. A process that shrank passes too, but a failed
    // call misses the target however small the growth.
    targets.Add("RSS flat: under 1 MiB more after the last call than after 1,000",
                measured ? std::to_string(growth) + " KiB" : "-",
                measured ? std::optional<bool>(growth < 1024 && memory.failed == 0) : std::nullopt);
    targets.Print(out);

    // What the figures say about the two targets that depend on OpenSSL.
    const double o1 = WallOf(Find(all, "O1"));
    const double o2 = WallOf(Find(all, "O2"));
    const double p2 = WallOf(Find(all, "P2"));
    // All four medians must exist, or the differences would be taken against zeros. P2's note
    // holds the count of resumed sessions that Run put there.
    if (l1 > 0 && p2 > 0 && o1 > 0 && o2 > 0) {
        out << "P2: " << Find(all, "P2").note
            << "; it keeps one SSL_CTX, its trust store parsed, from call to call.\n"
            << "L1 - P2 = " << Fixed(l1 - p2, 2)
            << " ms; keeping one SSL_CTX saves OpenSSL alone O1 - O2 = " << Fixed(o1 - o2, 2)
            << " ms. A call that\nkeeps nothing makes an SSL_CTX and parses its CA every time.\n";
    }
}

int Run(const Settings& settings) {
    std::ostream& out = std::cout;
    // Both libraries are declared ahead of the Clients object that points to them, so they are
    // destroyed after it.
    const LoadedLibrary systemLibrary(KALVEX_BENCH_SYSTEM_LIBRARY);
    const LoadedLibrary oneCaLibrary(KALVEX_BENCH_ONE_CA_LIBRARY);
    if (!systemLibrary.Loaded() || !oneCaLibrary.Loaded()) {
        std::cerr << "kalvex_bench: " << systemLibrary.Error() << oneCaLibrary.Error() << '\n';
        return 1;
    }
    // The two RawTlsClient objects differ in the flag alone: false for the fresh SSL_CTX of O1,
    // true for the kept one of O2. systemTrusted and sentId are set after the check below.
    Clients c{SendSmsExchange(KALVEX_BENCH_PORT),
              settings.caFile,
              false,
              &systemLibrary,
              &oneCaLibrary,
              "",
              RawTlsClient(settings.caFile, false),
              RawTlsClient(settings.caFile, true),
              {},
              0,
              0};

    // The sandbox must answer, with its CA, before anything is measured.
    std::string tlsVersion;
    SmsInfo sent;
    // Two clients are tried: OpenSSL alone, which also fetches the TLS version for the report, and
    // the library, whose accepted message gives the id that the GetDeliveryInfo calls ask about.
    if (!c.keptContext.ExchangeOnce(c.exchange, &tlsVersion) || !oneCaLibrary.SendOne(sent)) {
        std::cerr << "kalvex_bench: no sandbox answers at localhost:" << KALVEX_BENCH_PORT
                  << " with the CA " << settings.caFile << "; start it first (scripts/bench.sh)\n";
        return 1;
    }
    c.sentId = sent.id;
    // One exchange with libcurl's default trust settles it. A false, whatever its cause, leaves
    // out the contenders that rely on the system store and moves the throughput and memory runs to
    // the one-CA library.
    c.systemTrusted = BareCurlExchange(c.exchange, CurlTrust::Default, "");
    PrintMachine(out, tlsVersion);

    const Plan plan = PlanFor(settings.quick);
    std::vector<Contender> contenders = InProcessContenders(c, plan);
    RunRounds(contenders, plan.inProcessRounds, 3);
    // Built and run after the in-process rounds, so these programs are not started while those
    // calls are timed.
    std::vector<Contender> programs = ProgramContenders(c, plan, settings.curl, settings.python);
    RunRounds(programs, plan.programRounds, 1);
    // The Python notes can be written only now, when the rounds have added up the resumed
    // sessions. Moving the entries into `contenders` gives Find one list to search; `programs`
    // must not be read afterwards.
    for (Contender& program : programs) {
        if (program.all && program.id[0] == 'P') {
            const std::size_t resumed =
                program.id == "P1" ? c.pythonFreshResumed : c.pythonKeptResumed;
            program.note = std::to_string(resumed) + " resumed sessions";
        }
        contenders.push_back(std::move(program));
    }
    out << "Per call, side by side: the clients in this process take turns call by call, the\n"
           "programs batch by batch; median wall time and the client's CPU time (the sandbox's\n"
           "excluded); floor = C2, bare libcurl trusting one CA\n";
    PrintContenders(out, contenders);

    const std::string trust = c.systemTrusted ? kSystem : kOneCa;
    const std::vector<Throughput> runs = PrintThroughput(out, c, trust, settings.quick);
    PrintOpenSslSteps(out, c, settings.quick);
    // 1000 is the least that ParseSettings takes, and the child's command line goes through it
    // too.
    const int memoryCalls = settings.quick ? 1000 : settings.memoryCalls;
    const MemoryRun memory = PrintMemory(
        out, c.systemTrusted ? KALVEX_BENCH_SYSTEM_LIBRARY : KALVEX_BENCH_ONE_CA_LIBRARY, trust,
        memoryCalls);
    PrintTargets(out, contenders, runs, memory, memoryCalls);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // The exit code is 2 for bad options and 1 when setup fails or no sandbox answers. Missed
    // targets do not change it: Run still returns 0.
    const std::optional<Settings> settings = ParseSettings(argc, argv);
    if (!settings) {
        std::cerr << kUsage;
        return 2;
    }
    if (settings->printConfig) {
        std::cout << "port=" << KALVEX_BENCH_PORT << "\nstate_dir=" << KALVEX_BENCH_STATE_DIR
                  << '\n';
        return 0;
    }
    // This has to happen once, before other threads exist, since its thread safety depends on how
    // libcurl was built; the throughput runs start threads later.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
        std::cerr << "kalvex_bench: curl_global_init failed\n";
        return 1;
    }
    // With --memory-child the process makes just the memory run's calls, and its stdout is read by
    // MeasureMemory.
    const int code = !settings->memoryChildLibrary.empty()
                         ? RunMemoryChild(settings->memoryChildLibrary, settings->memoryCalls)
                         : Run(*settings);
    // By now the libraries and clients that Run or RunMemoryChild owned are gone, so libcurl's
    // global state can be released.
    curl_global_cleanup();
    return code;
}
