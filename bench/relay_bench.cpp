// kalvex-smsd against the sandbox on loopback, side by side in one run:
//   intake       messages answered 202 per second with 8 clients (keep-alive),
//                with the queue in SQLite and in PostgreSQL
//   claim        a claim's latency with 4 claimants, SQLite beside PostgreSQL
//   relays       one relay and two relays (4 senders each) on one PostgreSQL
//                queue, and 202-to-gateway latency on PostgreSQL beside
//                SQLite (shared_queue_figures.h)
//   throughput   messages sent per second by the relay's N senders (1, 4, 8),
//                with and without TLS session resumption, beside the
//                library's own N threads sending the same number, taking
//                turns within each repetition; medians of the repetitions
//                and of the paired ratios
//   latency      from a message's 202 to its request's arrival at the
//                gateway (the TLS test peer in this process), one message
//                at a time: median and 99th percentile
//   backlog      100,000 queued messages: time from start to the ready line,
//                and resident memory once it runs
//   reports      delivery-report queries per second, beside the send rate
//   keep         the queue file's size under a steady load with `keep` in
//                force (1,000,000 messages, 100,000 a day, kept 2 days)
//   flood        1,000 alerts to one number over its rate: time, commits,
//                holds, log lines
//   large queue  1,000,000 final rows: start, /metrics, /healthz, filtered
//                listings, a POST's latency while /metrics is polled
// Usage: kalvex_relay_bench [--quick] [--repetitions N]
//                           [--queue-only | --sends-only | --keep-only | --intake-only |
//                            --relays-only] [--smsd PATH]
// (--smsd: the flood and the large queue with another kalvex-smsd, such as
// an earlier build's; --queue-only: those two alone; --sends-only: the
// throughput and the latency alone; --keep-only: keep alone; --intake-only:
// the intake and the claims on both backends alone; --relays-only: the
// relays on one PostgreSQL queue alone)
#include <curl/curl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "communicator.h"
#include "maintenance.h"
#include "postgres_server.h"
#include "queue/postgres_queue.h"
#include "queue/sqlite_queue.h"
#include "relay_harness.h"
#include "relay_queue_figures.h"
#include "shared_queue_figures.h"
#include "scratch_directory.h"
#include "tls_peer.h"
#include "tls_session_cache.h"

namespace kalvex::bench {
namespace {

using Clock = std::chrono::steady_clock;
using test::Relay;
using test::RelaySetup;
using test::Sandbox;
using test::ScratchDirectory;

double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

std::size_t Discard(char*, std::size_t size, std::size_t count, void*) {
    return size * count;
}

// 202s per second from `clients` threads posting for `seconds`.
double Intake(Relay& relay, int clients, double seconds) {
    std::atomic<long> accepted{0};
    std::atomic<bool> stop{false};
    const std::string url = relay.Url("/api/v1/messages");
    std::vector<std::thread> threads;
    const auto start = Clock::now();
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&, c] {
            CURL* curl = curl_easy_init();
            curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
            for (long i = 0; !stop; ++i) {
                const std::string body = "{\"to\": [\"601234567\"], \"text\": \"intake " +
                                         std::to_string(c) + "-" + std::to_string(i) + "\"}";
                curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
                long status = 0;
                if (curl_easy_perform(curl) == CURLE_OK) {
                    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
                }
                if (status == 202) {
                    ++accepted;
                }
            }
            curl_slist_free_all(headers);
            curl_easy_cleanup(curl);
        });
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    stop = true;
    for (std::thread& thread : threads) {
        thread.join();
    }
    return static_cast<double>(accepted) / Seconds(Clock::now() - start);
}

// The intake line with 8 clients, while the 4 senders send what comes in
// (each send a TLS exchange of its own on this machine) and while sending is
// held by a credit floor no send can meet (the queue's commits alone), of a
// relay whose configuration adds `queue`; false when it did not start.
bool IntakeFigures(const Sandbox& sandbox, const std::string& queue, const char* label,
                   bool quick) {
    for (const bool sending : {true, false}) {
        ScratchDirectory scratch;
        Relay relay(RelaySetup{scratch.Path(),
                               sandbox.Port(),
                               sandbox.CaFile(),
                               queue + (sending ? "" : "min_credit = 1000000000\n"),
                               {}});
        if (!relay.Start()) {
            std::fprintf(stderr, "relay did not start: %s\n", relay.Errors().c_str());
            return false;
        }
        const double rate = Intake(relay, 8, quick ? 2 : 5);
        std::printf(
            "intake      %8.0f messages answered 202 per second, 8 clients, %s%s "
            "(goal >= 5000)\n",
            rate, sending ? "4 senders sending" : "sending held", label);
        relay.Kill();
    }
    return true;
}

void Fill(const std::string& database, long count, const std::string& prefix) {
    relay::SqliteQueue queue(database);
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (long done = 0; done < count;) {
        std::vector<relay::NewMessage> batch;
        for (int i = 0; i < 1000 && done < count; ++i, ++done) {
            relay::NewMessage message;
            message.recipients = {"60" + std::to_string(1000000 + done % 9000000)};
            message.text = prefix + " " + std::to_string(done);
            message.expiresInMs = 3600 * 1000;
            batch.push_back(std::move(message));
        }
        queue.Add(batch, now);
    }
}

long SentAccepted(Relay& relay) {
    const std::string metrics = test::Http("GET", relay.Url("/metrics")).body;
    const std::string key = "kalvex_smsd_sent_total{outcome=\"accepted\"} ";
    const std::size_t at = metrics.find(key);
    return at == std::string::npos ? 0 : std::atol(metrics.c_str() + at + key.size());
}

std::string SenderConfig(unsigned senders, bool resume) {
    return "senders = " + std::to_string(senders) +
           "\ntls_resumption = " + (resume ? "true" : "false") + "\n";
}

// Messages per second the relay's `senders` send from a filled queue.
double RelayThroughput(const Sandbox& sandbox, unsigned senders, bool resume, long messages) {
    ScratchDirectory scratch;
    Relay relay(RelaySetup{scratch.Path(),
                           sandbox.Port(),
                           sandbox.CaFile(),
                           SenderConfig(senders, resume),
                           {"--report-first-ms", "3600000"}});
    Fill(relay.Database(), messages, "throughput");
    if (!relay.Start()) {
        std::fprintf(stderr, "relay did not start: %s\n", relay.Errors().c_str());
        return 0;
    }
    // From the ready line: the senders begin as the relay does.
    const auto start = Clock::now();
    while (SentAccepted(relay) < messages) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double rate = static_cast<double>(messages) / Seconds(Clock::now() - start);
    relay.Stop();
    return rate;
}

// Messages per second the library sends from `threads` threads, one
// Communicator per message; with `resume`, each thread resuming the
// sessions of its own earlier exchanges (a cache per thread, as the relay's
// senders keep them).
double LibraryThroughput(const Sandbox& sandbox, unsigned threads, bool resume, long messages) {
    GatewayTarget target;
    target.xmlApiHost = "localhost";
    target.directApiHost = "localhost";
    target.port = sandbox.Port();
    target.caFile = sandbox.CaFile();
    std::atomic<long> next{0};
    std::vector<std::thread> workers;
    const auto start = Clock::now();
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            TlsSessionCache cache;
            for (long i = next++; i < messages; i = next++) {
                ExchangeHooks hooks;
                hooks.sessions = resume ? &cache : nullptr;
                Communicator communicator(target, hooks);
                SmsInfo info;
                communicator.Send("kiwi", "kiwi", "601234567", "library " + std::to_string(i),
                                  &info);
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    return static_cast<double>(messages) / Seconds(Clock::now() - start);
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const std::size_t mid = values.size() / 2;
    return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1));
    return values[at];
}

std::string LoadAverage() {
    std::ifstream file("/proc/loadavg");
    std::string one, five, fifteen;
    file >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

struct Throughputs {
    std::vector<double> library, libraryResumed, relay, relayResumed;
    std::vector<double> ratio, ratioResumed;  // relay / library of the same repetition
};

// Each repetition measures the four side by side, in an order that turns
// from one repetition to the next, so that a change of the machine's load
// moves all four alike.
Throughputs MeasureThroughput(const Sandbox& sandbox, unsigned n, int repetitions, long messages) {
    Throughputs t;
    for (int r = 0; r < repetitions; ++r) {
        double cell[4] = {};
        for (int k = 0; k < 4; ++k) {
            const int which = (k + r) % 4;
            switch (which) {
                case 0:
                    cell[0] = LibraryThroughput(sandbox, n, false, messages);
                    break;
                case 1:
                    cell[1] = LibraryThroughput(sandbox, n, true, messages);
                    break;
                case 2:
                    cell[2] = RelayThroughput(sandbox, n, false, messages);
                    break;
                default:
                    cell[3] = RelayThroughput(sandbox, n, true, messages);
                    break;
            }
        }
        t.library.push_back(cell[0]);
        t.libraryResumed.push_back(cell[1]);
        t.relay.push_back(cell[2]);
        t.relayResumed.push_back(cell[3]);
        t.ratio.push_back(cell[2] / cell[0]);
        t.ratioResumed.push_back(cell[3] / cell[0]);
    }
    return t;
}

// Milliseconds from each message's 202 to its arrival at a gateway that
// answers every send at once, one message at a time.
std::vector<double> HandOverLatency(unsigned senders, bool resume, int messages) {
    test::TlsPeer peer;
    peer.SetReply(test::Reply::Http(
        200,
        "<id>123456789012</id><send_at>20300405090807</send_at><recipient>420601234567"
        "</recipient><price>1.25</price><credit>100000.00</credit><status>0</status>"));
    ScratchDirectory scratch;
    Relay relay(RelaySetup{scratch.Path(),
                           peer.Port(),
                           test::TestPki::Get().caFile,
                           SenderConfig(senders, resume),
                           {"--report-first-ms", "3600000"}});
    std::vector<double> latencies;
    if (!relay.Start()) {
        std::fprintf(stderr, "relay did not start: %s\n", relay.Errors().c_str());
        return latencies;
    }
    for (int i = 0; i < messages; ++i) {
        const std::string text = "latency " + std::to_string(i);
        const test::HttpAnswer answer = relay.Post({{"to", {"601234567"}}, {"text", text}});
        const auto answered = Clock::now();
        if (answer.status != 202 ||
            !peer.WaitForConnections(static_cast<std::size_t>(i) + 1, std::chrono::seconds(30))) {
            std::fprintf(stderr, "latency: message %d was not sent\n", i);
            break;
        }
        const auto requests = peer.Requests();
        const auto arrived = requests.back().arrived;
        latencies.push_back(std::chrono::duration<double, std::milli>(arrived - answered).count());
    }
    relay.Stop();
    return latencies;
}

// Report queries per second: `rows` accepted rows whose report is due at
// once (ids the sandbox does not know: each query is a whole exchange,
// answered "not known", and asked again later), counted by the sandbox.
double ReportRate(const Sandbox& sandbox, long rows) {
    ScratchDirectory scratch;
    Relay relay(RelaySetup{scratch.Path(), sandbox.Port(), sandbox.CaFile(), "", {}});
    {
        relay::SqliteQueue queue(relay.Database());
        const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
        Fill(relay.Database(), rows, "reported");
        for (;;) {
            const relay::Claim claim = queue.ClaimSend(relay::ClaimRequest{now, "bench", 60000});
            if (claim.Empty()) {
                break;
            }
            relay::Outcome accepted;
            accepted.state = relay::State::kAccepted;
            accepted.dueMs = now;
            accepted.gatewayId = "feedfeedfeed";
            accepted.attempt = relay::Attempt{now, "send", 0, ""};
            queue.RecordSends("bench", {relay::SendRecord{claim.rows[0].id, accepted}},
                              std::nullopt);
        }
    }
    // Every query on the report route, whatever its outcome.
    const auto asked = [&] {
        const std::string metrics = kalvex::test::Http("GET", sandbox.UiUrl() + "metrics").body;
        const std::string key = "kalvex_sandbox_requests_total{route=\"/apixml30/sender\"";
        long total = 0;
        for (std::size_t at = metrics.find(key); at != std::string::npos;
             at = metrics.find(key, at + 1)) {
            const std::size_t value = metrics.find("} ", at);
            total += std::atol(metrics.c_str() + value + 2);
        }
        return total;
    };
    const long before = asked();
    if (!relay.Start()) {
        std::fprintf(stderr, "relay did not start: %s\n", relay.Errors().c_str());
        return 0;
    }
    // From the first query: the workers begin as the relay does.
    while (asked() == before) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto start = Clock::now();
    while (asked() - before < rows) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const double rate = static_cast<double>(rows) / Seconds(Clock::now() - start);
    relay.Stop();
    return rate;
}

// The queue file under a steady load with `keep` in force: `days` days of
// `perDay` messages that end (expire), each day's end pruned by the
// maintenance of a clock that moves a day at a time. Prints the size.
void KeepSize(long perDay, int days) {
    ScratchDirectory scratch;
    const std::string path = scratch.Path() + "/queue.db";
    relay::SqliteQueue queue(path);
    std::int64_t now = 1'800'000'000'000;
    relay::MaintenanceSettings settings;
    settings.keepMs = 2 * 24 * 3600 * 1000LL;
    relay::Maintenance maintenance(queue, settings, nullptr, nullptr, [&now] { return now; });
    const std::string text(120, 'x');
    double largest = 0;
    double size = 0;
    std::string sizes;
    const auto start = Clock::now();
    for (int day = 0; day < days; ++day, now += 24 * 3600 * 1000LL) {
        for (long done = 0; done < perDay;) {
            std::vector<relay::NewMessage> batch;
            for (int i = 0; i < 1000 && done < perDay; ++i, ++done) {
                relay::NewMessage message;
                message.recipients = {"60" + std::to_string(1000000 + done % 9000000)};
                message.text = text;
                message.expiresInMs = 1000;
                batch.push_back(std::move(message));
            }
            queue.Add(batch, now);
        }
        maintenance.RunOnce(now + 2000, true);
        std::ifstream file(path, std::ios::binary | std::ios::ate);
        size = static_cast<double>(file.tellg()) / (1024.0 * 1024.0);
        largest = std::max(largest, size);
        char shown[16];
        std::snprintf(shown, sizeof shown, " %.1f", size);
        sizes += shown;
    }
    std::printf(
        "keep        %ld messages, %ld a day, keep = 2d: file %.1f MiB at the end, %.1f MiB at "
        "most (%.1f s); MiB after each day:%s\n",
        perDay * days, perDay, size, largest, Seconds(Clock::now() - start), sizes.c_str());
}

long RssKib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            return std::atol(line.c_str() + 6);
        }
    }
    return -1;
}

// Milliseconds each claim took while `threads` claimants of `queue` took
// `count` queued messages one by one, recording each as accepted.
std::vector<double> ClaimLatency(relay::Queue& queue, int threads, long count) {
    const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    for (long done = 0; done < count;) {
        std::vector<relay::NewMessage> batch;
        for (int i = 0; i < 500 && done < count; ++i, ++done) {
            relay::NewMessage message;
            message.recipients = {"60" + std::to_string(1000000 + done)};
            message.text = "claim " + std::to_string(done);
            message.expiresInMs = 3600 * 1000;
            batch.push_back(std::move(message));
        }
        queue.Add(batch, now);
    }
    std::mutex mutex;
    std::vector<double> ms;
    std::vector<std::thread> claimants;
    for (int t = 0; t < threads; ++t) {
        claimants.emplace_back([&, t] {
            const std::string claimant = "bench/" + std::to_string(t);
            for (;;) {
                const auto start = Clock::now();
                const relay::Claim claim =
                    queue.ClaimSend(relay::ClaimRequest{now, claimant, 60000});
                const double took = Seconds(Clock::now() - start) * 1000;
                if (claim.Empty()) {
                    return;
                }
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    ms.push_back(took);
                }
                relay::Outcome accepted;
                accepted.state = relay::State::kAccepted;
                accepted.dueMs = now + 600000;
                accepted.gatewayId = "g" + std::to_string(claim.rows[0].id);
                accepted.attempt = relay::Attempt{now, "send", 0, ""};
                queue.RecordSends(claimant, {relay::SendRecord{claim.rows[0].id, accepted}},
                                  std::nullopt);
            }
        });
    }
    for (std::thread& claimant : claimants) {
        claimant.join();
    }
    return ms;
}

// The queue in PostgreSQL beside SQLite: intake with 8 clients through the
// relay, and the claims' latency, on a server of the bench's own that makes
// every commit durable (fsync on), as SQLite's FULL synchronisation does.
int PostgresFigures(const Sandbox& sandbox, bool quick) {
    const std::string missing = test::PostgresServer::Missing();
    if (!missing.empty()) {
        std::printf("postgresql  skipped: %s\n", missing.c_str());
        return 0;
    }
    test::PostgresServer::Options options;
    options.durable = true;
    test::PostgresServer server(options);
    if (!server.Error().empty()) {
        std::fprintf(stderr, "postgresql did not start: %s\n", server.Error().c_str());
        return 1;
    }
    ScratchDirectory scratch;
    const std::string urlFile = scratch.Path() + "/url";
    { std::ofstream(urlFile) << server.NewDatabase() << "\n"; }
    ::chmod(urlFile.c_str(), 0600);
    if (!IntakeFigures(sandbox, "database = postgresql\ndatabase_url_file = " + urlFile + "\n",
                       ", PostgreSQL", quick)) {
        return 1;
    }
    const long claims = quick ? 500 : 2000;
    {
        ScratchDirectory scratch;
        relay::SqliteQueue sqlite(scratch.Path() + "/queue.db");
        const std::vector<double> ms = ClaimLatency(sqlite, 4, claims);
        std::printf("claim       SQLite: p50 %.3f ms, p99 %.3f ms, 4 claimants, %zu claims\n",
                    Percentile(ms, 0.5), Percentile(ms, 0.99), ms.size());
    }
    {
        relay::PostgresQueue postgres(server.NewDatabase());
        const std::vector<double> ms = ClaimLatency(postgres, 4, claims);
        std::printf("claim       PostgreSQL: p50 %.3f ms, p99 %.3f ms, 4 claimants, %zu claims\n",
                    Percentile(ms, 0.5), Percentile(ms, 0.99), ms.size());
    }
    return 0;
}

}  // namespace
}  // namespace kalvex::bench

int main(int argc, char** argv) {
    using namespace kalvex::bench;
    bool quick = false;
    int repetitions = 5;
    bool queueOnly = false;
    bool sendsOnly = false;
    bool keepOnly = false;
    bool intakeOnly = false;
    bool relaysOnly = false;
    std::string smsd = KALVEX_SMSD_PATH;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--quick") == 0) {
            quick = true;
            repetitions = 1;
        } else if (std::strcmp(argv[i], "--repetitions") == 0 && i + 1 < argc) {
            repetitions = std::max(1, std::atoi(argv[++i]));
        } else if (std::strcmp(argv[i], "--queue-only") == 0) {
            queueOnly = true;
        } else if (std::strcmp(argv[i], "--sends-only") == 0) {
            sendsOnly = true;
        } else if (std::strcmp(argv[i], "--keep-only") == 0) {
            keepOnly = true;
        } else if (std::strcmp(argv[i], "--intake-only") == 0) {
            intakeOnly = true;
        } else if (std::strcmp(argv[i], "--relays-only") == 0) {
            relaysOnly = true;
        } else if (std::strcmp(argv[i], "--smsd") == 0 && i + 1 < argc) {
            smsd = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s [--quick] [--repetitions N] [--queue-only | --sends-only | "
                         "--keep-only | --intake-only | --relays-only] [--smsd PATH]\n",
                         argv[0]);
            return 64;
        }
    }
    std::printf("load average at the start: %s\n", LoadAverage().c_str());
    if (keepOnly) {
        KeepSize(quick ? 10000 : 100000, 10);
        return 0;
    }
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Sandbox sandbox(0, {"--delivery-delay-ms", "600000", "--quiet", "--credit", "100000000",
                        "--keep", "1000000"});
    if (relaysOnly) {
        SharedQueueFigures(sandbox, quick);
        return 0;
    }
    if (queueOnly) {
        FloodFigures(sandbox, smsd, quick ? 200 : 1000);
        LargeQueueFigures(sandbox, smsd, quick ? 50000 : 1000000);
        return 0;
    }

    if (!sendsOnly && !IntakeFigures(sandbox, "", "", quick)) {
        return 1;
    }

    if (!sendsOnly && PostgresFigures(sandbox, quick) != 0) {
        return 1;
    }
    if (intakeOnly) {
        return 0;
    }
    if (!sendsOnly) {
        SharedQueueFigures(sandbox, quick);
    }

    const long messages = quick ? 400 : 2000;
    std::printf("throughput  %ld messages, %d repetitions, medians (per second)\n", messages,
                repetitions);
    for (const unsigned n : {1u, 4u, 8u}) {
        const Throughputs t = MeasureThroughput(sandbox, n, repetitions, messages);
        const auto range = [](const std::vector<double>& v) {
            char text[32];
            std::snprintf(text, sizeof text, "%.2f-%.2f", *std::min_element(v.begin(), v.end()),
                          *std::max_element(v.begin(), v.end()));
            return std::string(text);
        };
        std::printf(
            "throughput  %u: library %6.0f, resumed %6.0f | relay %6.0f = %.2fx (%s; goal >= "
            "0.95x), resumed %6.0f = %.2fx (%s; goal >= 1.2x) | load %s\n",
            n, Median(t.library), Median(t.libraryResumed), Median(t.relay), Median(t.ratio),
            range(t.ratio).c_str(), Median(t.relayResumed), Median(t.ratioResumed),
            range(t.ratioResumed).c_str(), LoadAverage().c_str());
        if (n == 4) {
            const double reports = ReportRate(sandbox, messages);
            std::printf(
                "reports     %7.0f report queries per second, 8 workers (goal >= the send rate, "
                "%.0f/s)\n",
                reports, Median(t.relay));
        }
    }

    const int handOvers = quick ? 100 : 400;
    for (const bool resume : {false, true}) {
        const std::vector<double> ms = HandOverLatency(4, resume, handOvers);
        std::printf(
            "latency     202 -> gateway, 4 senders, %s: p50 %.2f ms (goal <= 4), p99 %.2f ms "
            "(goal <= 6), %zu messages\n",
            resume ? "resumed" : "full handshakes", Percentile(ms, 0.5), Percentile(ms, 0.99),
            ms.size());
    }
    if (sendsOnly) {
        return 0;
    }
    KeepSize(quick ? 10000 : 100000, 10);

    {
        ScratchDirectory scratch;
        // A credit floor no send can meet: after at most one send per sender
        // the backlog waits, as a backlog does.
        Relay relay(RelaySetup{
            scratch.Path(), sandbox.Port(), sandbox.CaFile(), "min_credit = 1000000000\n", {}});
        const long backlog = quick ? 20000 : 100000;
        Fill(relay.Database(), backlog, "backlog");
        const auto start = Clock::now();
        if (!relay.Start()) {
            std::fprintf(stderr, "relay did not start: %s\n", relay.Errors().c_str());
            return 1;
        }
        const double ready = Seconds(Clock::now() - start);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        kalvex::test::Http("GET", relay.Url("/metrics"));
        kalvex::test::Http("GET", relay.Url("/api/v1/messages?limit=1000"));
        const long rss = RssKib(relay.Pid());
        std::printf(
            "backlog     %ld queued: ready in %.3f s (goal <= 1 s), resident %.1f MiB "
            "(goal <= 64 MiB)\n",
            backlog, ready, static_cast<double>(rss) / 1024.0);
        relay.Kill();
    }
    FloodFigures(sandbox, smsd, quick ? 200 : 1000);
    LargeQueueFigures(sandbox, smsd, quick ? 50000 : 1000000);
    return 0;
}
