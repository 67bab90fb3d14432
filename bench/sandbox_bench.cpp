// kalvex_bench_sandbox: what the sandbox itself sustains. Requests per
// second with 1 and 8 clients, on fresh TLS connections (a full handshake per
// request, as the library makes them) and on kept-alive ones; and the
// latency of a normal send, unloaded and while 64 slowloris and 500 silent
// connections are open. Several sandbox programs (NAME=PATH) are measured
// side by side: each row takes turns between them, so that other load on the
// machine moves them alike.
#include <openssl/ssl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "exchange.h"
#include "hostile_load.h"
#include "raw_tls.h"
#include "samples.h"

namespace {

using namespace kalvex::bench;
using kalvex::test::RunningProgram;
using std::chrono::milliseconds;

// Starts every program named on the command line, then compares them in two parts.
// RequestsPerSecond fills a table with one column per program, counting finished exchanges across
// client threads. SendLatency then times single sends through Measure, first alone and then beside
// a HostileLoad. All the programs keep running until both parts are done, and each measurement
// finds its program through the port and CA file that Start took from its ready line.
constexpr const char* kUsage =
    "usage: kalvex_bench_sandbox [--quick] NAME=PATH [NAME=PATH...]\n"
    "Starts each sandbox program on an ephemeral port and measures it.\n";
constexpr int kSlowloris = 64;
constexpr int kSilent = 500;

// Owns the running program, so a Target can be moved into the vector but not copied. The port and
// CA file are what a client needs to connect.
struct Target {
    std::string name;
    std::unique_ptr<RunningProgram> program;
    long port = 0;
    std::string caFile;
};

Target Start(const std::string& name, const std::string& path) {
    Target target;
    target.name = name;
    // Port 0 lets the system choose a free port; the one chosen is read from the ready line below.
    std::vector<std::string> argv{path, "--port", "0", "--quiet", "--credit", "100000000"};
    // A program with an inbox puts it on an ephemeral port too, so that
    // several can run side by side; an older one has no such option.
    if (kalvex::test::RunProgram({path, "--help"}).out.find("--ui-port") != std::string::npos) {
        argv.insert(argv.end(), {"--ui-port", "0"});
    }
    target.program = std::make_unique<RunningProgram>(
        argv, kalvex::test::EnvChanges{{"KALVEX_SANDBOX_ACCOUNTS", std::nullopt}});
    const std::optional<std::string> ready = target.program->ReadLine(30000);
    // Both fields are checked before std::stol, which would throw on an empty port without saying
    // which program failed. The exception here carries the name to main, which prints it and exits
    // with 1.
    if (!ready || kalvex::test::ReadyField(*ready, "port").empty() ||
        kalvex::test::ReadyField(*ready, "ca").empty()) {
        throw std::runtime_error(name + ": no ready line from " + path);
    }
    target.port = std::stol(kalvex::test::ReadyField(*ready, "port"));
    target.caFile = kalvex::test::ReadyField(*ready, "ca");
    return target;
}

// Requests per second over `time`, `clients` threads at once.
double RequestsPerSecond(const Target& target, int clients, bool keepAlive, milliseconds time,
                         std::size_t& failures) {
    // One client and one exchange serve all threads; what belongs to a single thread is its
    // KeptConnection.
    const RawTlsClient client(target.caFile, true);
    const Exchange exchange = SendSmsExchange(target.port);
    std::atomic<std::size_t> done{0};
    std::atomic<std::size_t> failed{0};
    const auto start = std::chrono::steady_clock::now();
    const auto end = start + time;
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&] {
            // Declared outside the loop, so that with keepAlive the same connection is passed to
            // each exchange of this thread.
            KeptConnection connection;
            while (std::chrono::steady_clock::now() < end) {
                const bool ok = keepAlive ? client.ExchangeKeptAlive(exchange, connection)
                                          : client.ExchangeOnce(exchange, nullptr);
                // Both counters are atomics of the same type, so the condition picks which one to
                // increment. Failed exchanges are reported but do not raise the rate.
                ++(ok ? done : failed);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    // An exchange begun just before `end` still finishes and counts, so the divisor is the time
    // really taken: 3100 exchanges in 3.1 s are 1000 per second, not 3100 / 3.
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    failures = failed;
    return static_cast<double>(done) / seconds;
}

Samples SendLatency(const Target& target, bool underAttack, const Budget& budget) {
    // Declared outside the if and before the client, so the hostile connections last until Measure
    // has returned.
    std::unique_ptr<HostileLoad> load;
    if (underAttack) {
        load = std::make_unique<HostileLoad>(static_cast<int>(target.port), target.caFile,
                                             kSlowloris, kSilent);
        std::this_thread::sleep_for(milliseconds(1000));  // let the connections open
    }
    const RawTlsClient client(target.caFile, true);
    const Exchange exchange = SendSmsExchange(target.port);
    // A null connection state and ExchangeOnce for every sample: the connection setup is part of
    // the measured latency.
    return Measure(budget, [&] { return client.ExchangeOnce(exchange, nullptr); });
}

// The figure takes 9 places and the whole cell at least 22, the width of the headings, so columns
// line up with or without a short note: "(2 failed)" brings the text to 20.
void PrintCell(double value, std::size_t failures) {
    char text[64];
    if (failures > 0) {
        std::snprintf(text, sizeof text, "%9.0f (%zu failed)", value, failures);
    } else {
        std::snprintf(text, sizeof text, "%9.0f", value);
    }
    std::printf(" | %-22s", text);
}

}  // namespace

int main(int argc, char** argv) {
    // The hostile connections write to sockets the server closes.
    std::signal(SIGPIPE, SIG_IGN);
    bool quick = false;
    std::vector<std::pair<std::string, std::string>> programs;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // The split is at the first '=', so a path may contain more of them: a=/x=y names /x=y as
        // a. An empty name, as in =/x, leads to the usage text and exit code 2.
        const std::size_t equals = arg.find('=');
        if (arg == "--quick") {
            quick = true;
        } else if (equals != std::string::npos && equals > 0) {
            programs.emplace_back(arg.substr(0, equals), arg.substr(equals + 1));
        } else {
            std::cerr << kUsage;
            return 2;
        }
    }
    if (programs.empty()) {
        std::cerr << kUsage;
        return 2;
    }
    // Every program is started before the first measurement, so one that cannot start ends the run
    // before any figures are printed.
    std::vector<Target> targets;
    try {
        for (const auto& [name, path] : programs) {
            targets.push_back(Start(name, path));
        }
    } catch (const std::exception& error) {
        std::cerr << "kalvex_bench_sandbox: " << error.what() << '\n';
        return 1;
    }
    // The table has four rows, so it takes each program about 12 s, or 4 s with --quick.
    const milliseconds rowTime(quick ? 1000 : 3000);

    std::printf("Sandbox: requests per second (OpenSSL clients, TLS 1.3, %lld ms a cell)\n",
                static_cast<long long>(rowTime.count()));
    std::printf("%-24s", "row");
    for (const Target& target : targets) {
        std::printf(" | %-22s", target.name.c_str());
    }
    std::printf("\n");
    const struct {
        const char* name;
        int clients;
        bool keepAlive;
    } kRows[] = {{"fresh TLS, 1 client", 1, false},
                 {"fresh TLS, 8 clients", 8, false},
                 {"keep-alive, 1 client", 1, true},
                 {"keep-alive, 8 clients", 8, true}};
    for (const auto& row : kRows) {
        std::printf("%-24s", row.name);
        for (const Target& target : targets) {
            std::size_t failures = 0;
            const double rate =
                RequestsPerSecond(target, row.clients, row.keepAlive, rowTime, failures);
            PrintCell(rate, failures);
        }
        std::printf("\n");
        // Output to a pipe or file is buffered in blocks, so without this a finished row could
        // stay unseen until much later.
        std::fflush(stdout);
    }

    // In the order of Budget's fields: 5 warm-up calls, then up to 400 measured ones within 10 s,
    // or 100 within 5 s with --quick.
    const Budget budget{5, quick ? 100 : 400, milliseconds(quick ? 5000 : 10000)};
    std::printf(
        "\nSandbox: one send on a fresh connection, unloaded and beside %d slowloris and %d "
        "silent connections (ms)\n",
        kSlowloris, kSilent);
    for (const Target& target : targets) {
        // The unloaded figures are taken first, before this program has met any hostile
        // connections.
        const Samples quiet = SendLatency(target, false, budget);
        const Samples loaded = SendLatency(target, true, budget);
        // With the full 400 samples this is rank 396, the fifth highest; with 100 it is the second
        // highest. If the time ran out earlier, fewer samples stand behind it, which is why the
        // number of sends is printed too.
        const double quietP99 = quiet.WallPercentileMs(0.99);
        const double loadedP99 = loaded.WallPercentileMs(0.99);
        std::printf("%-10s unloaded: median %.2f p99 %.2f (%zu sends, %zu failed)\n",
                    target.name.c_str(), quiet.MedianWallMs(), quietP99, quiet.Calls(),
                    quiet.failures);
        // The ratio is printed as 0.00 when the unloaded percentile is 0, which is what an empty
        // set of samples gives, so nothing is divided by zero.
        std::printf(
            "%-10s attacked: median %.2f p99 %.2f (%zu sends, %zu failed); p99 %.2f x "
            "unloaded\n",
            target.name.c_str(), loaded.MedianWallMs(), loadedP99, loaded.Calls(), loaded.failures,
            quietP99 > 0 ? loadedP99 / quietP99 : 0.0);
        std::fflush(stdout);
    }
    for (Target& target : targets) {
        target.program->Stop();
    }
    return 0;
}
