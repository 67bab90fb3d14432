// Relays on PostgreSQL beside SQLite: throughput of one and of two relays,
// and the 202-to-gateway latency on each backend.
#include "shared_queue_figures.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "postgres_server.h"
#include "queue/postgres_queue.h"
#include "relay_harness.h"
#include "scratch_directory.h"
#include "tls_peer.h"

namespace kalvex::bench {
namespace {

using Clock = std::chrono::steady_clock;
using test::Relay;
using test::RelaySetup;
using test::ScratchDirectory;

// Measures the relay end to end through its own interfaces. SharedQueueFigures starts one
// PostgreSQL server and takes a new database from it for each run, so that no run finds another's
// messages. Throughput fills the queue directly, then polls the relays' /metrics until their
// accepted counts add up to the messages queued; HandOver instead posts messages one by one and
// compares the 202 with the arrival at a local TLS peer. Queue entries are stamped with this wall
// clock, while durations come from the steady clock, which a clock adjustment cannot move.
std::int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Returns configuration lines that end in a newline, so callers can append further settings
// directly. The inner block closes the stream, which flushes the URL to disk before a relay is
// pointed at the file.
std::string OnDatabase(const std::string& dir, const std::string& url) {
    const std::string file = dir + "/database";
    { std::ofstream(file) << url << "\n"; }
    ::chmod(file.c_str(), 0600);
    return "database = postgresql\ndatabase_url_file = " + file + "\n";
}

// Adds up to 500 messages per call: 2000 messages make four batches, 400 make one short one. The
// inner loop advances `done`, so the outer loop needs no step of its own and a count of zero adds
// nothing.
void FillPostgres(const std::string& url, long count) {
    relay::PostgresQueue queue(url);
    for (long done = 0; done < count;) {
        std::vector<relay::NewMessage> batch;
        for (int i = 0; i < 500 && done < count; ++i, ++done) {
            relay::NewMessage message;
            // Gives nine-digit numbers that differ from message to message: 601000000 for the
            // first, 601001999 for the 2000th. They repeat only after nine million.
            message.recipients = {"60" + std::to_string(1000000 + done % 9000000)};
            message.text = "throughput " + std::to_string(done);
            // One hour, well beyond the five minutes that Throughput waits at most.
            message.expiresInMs = 3600 * 1000;
            batch.push_back(std::move(message));
        }
        queue.Add(batch, WallMs());
    }
}

long SentAccepted(Relay& relay) {
    const std::string metrics = test::Http("GET", relay.Url("/metrics")).body;
    // The key ends with the space before the value, so atol starts right at the digits. A relay
    // whose metrics do not show the line yet counts as zero, which keeps the polling in Throughput
    // going.
    const std::string key = "kalvex_smsd_sent_total{outcome=\"accepted\"} ";
    const std::size_t at = metrics.find(key);
    return at == std::string::npos ? 0 : std::atol(metrics.c_str() + at + key.size());
}

// Messages per second that `relays` relays of 4 senders each send from one
// queue of `messages`, timed from the last one's ready line.
double Throughput(test::PostgresServer& server, const test::Sandbox& sandbox, int relays,
                  long messages) {
    const std::string url = server.NewDatabase();
    FillPostgres(url, messages);
    // Declared before the relays and so destroyed after them: a directory must outlive the relay
    // that runs in it, on the early return too.
    std::vector<std::unique_ptr<ScratchDirectory>> dirs;
    std::vector<std::unique_ptr<Relay>> running;
    for (int i = 0; i < relays; ++i) {
        dirs.push_back(std::make_unique<ScratchDirectory>());
        running.push_back(std::make_unique<Relay>(
            RelaySetup{dirs.back()->Path(),
                       sandbox.Port(),
                       sandbox.CaFile(),
                       OnDatabase(dirs.back()->Path(), url) + "senders = 4\n",
                       {"--report-first-ms", "3600000"}}));
    }
    // Each starts with its senders held by nothing: the first ones to
    // start send alone for a moment, which the figure counts against them.
    Clock::time_point start;
    for (auto& relay : running) {
        if (!relay->Start()) {
            std::fprintf(stderr, "relay did not start: %s\n", relay->Errors().c_str());
            return 0;
        }
        // Overwritten on each pass, so the value left after the loop is the moment the last relay
        // was ready.
        start = Clock::now();
    }
    // The relays share one queue, so their separate counters have to be added to see how much of
    // it is done.
    const auto total = [&] {
        long sent = 0;
        for (auto& relay : running) {
            sent += SentAccepted(*relay);
        }
        return sent;
    };
    const auto deadline = Clock::now() + std::chrono::minutes(5);
    while (total() < messages && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Taken before the relays are stopped, so that their shutdown time does not lower the rate.
    const double rate =
        static_cast<double>(messages) / std::chrono::duration<double>(Clock::now() - start).count();
    for (auto& relay : running) {
        relay->Stop();
    }
    return rate;
}

// Milliseconds from each message's 202 to its arrival at a gateway that
// answers at once, one message at a time, on the queue `config` names.
std::vector<double> HandOver(const std::string& dir, const std::string& config, int messages) {
    test::TlsPeer peer;
    peer.SetReply(test::Reply::Http(
        200,
        "<id>123456789012</id><send_at>20300405090807</send_at><recipient>420601234567"
        "</recipient><price>1.25</price><credit>100000.00</credit><status>0</status>"));
    Relay relay(RelaySetup{dir,
                           peer.Port(),
                           test::TestPki::Get().caFile,
                           config + "senders = 4\n",
                           {"--report-first-ms", "3600000"}});
    std::vector<double> latencies;
    if (!relay.Start()) {
        std::fprintf(stderr, "relay did not start: %s\n", relay.Errors().c_str());
        return latencies;
    }
    for (int i = 0; i < messages; ++i) {
        const test::HttpAnswer answer =
            relay.Post({{"to", {"601234567"}}, {"text", "latency " + std::to_string(i)}});
        const auto answered = Clock::now();
        // The peer's connection count is cumulative, so message 0 waits for the first connection
        // and message 9 for the tenth. A failure ends the loop but keeps the latencies measured so
        // far.
        if (answer.status != 202 ||
            !peer.WaitForConnections(static_cast<std::size_t>(i) + 1, std::chrono::seconds(30))) {
            std::fprintf(stderr, "latency: message %d was not sent\n", i);
            break;
        }
        // The newest request belongs to this message because the next one is not posted until this
        // one has arrived. The difference is negative if the request reaches the peer before the
        // 202 has been read here.
        const auto arrived = peer.Requests().back().arrived;
        latencies.push_back(std::chrono::duration<double, std::milli>(arrived - answered).count());
    }
    relay.Stop();
    return latencies;
}

double Percentile(std::vector<double> values, double fraction) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[static_cast<std::size_t>(fraction * static_cast<double>(values.size() - 1))];
}

}  // namespace

void SharedQueueFigures(const test::Sandbox& sandbox, bool quick) {
    if (const std::string missing = test::PostgresServer::Missing(); !missing.empty()) {
        std::printf("postgresql  skipped: %s\n", missing.c_str());
        return;
    }
    // Every commit durable, as SQLite's are and a production server's.
    test::PostgresServer::Options options;
    options.durable = true;
    test::PostgresServer server(options);
    if (!server.Error().empty()) {
        std::printf("postgresql  skipped: %s\n", server.Error().c_str());
        return;
    }
    const long messages = quick ? 400 : 2000;
    const double one = Throughput(server, sandbox, 1, messages);
    const double two = Throughput(server, sandbox, 2, messages);
    // A relay that failed to start yields a rate of 0, so the ratio is guarded against dividing by
    // it. Rates of 500/s and 950/s would print as 1.90x.
    std::printf(
        "postgresql  throughput, %ld messages, 4 senders a relay: one relay %.0f/s, two relays "
        "%.0f/s = %.2fx (goal >= 1.8x)\n",
        messages, one, two, one > 0 ? two / one : 0.0);

    const int handOvers = quick ? 100 : 400;
    ScratchDirectory sqliteDir;
    const std::vector<double> sqlite = HandOver(sqliteDir.Path(), "", handOvers);
    ScratchDirectory postgresDir;
    const std::vector<double> postgres = HandOver(
        postgresDir.Path(), OnDatabase(postgresDir.Path(), server.NewDatabase()), handOvers);
    std::printf(
        "postgresql  latency 202 -> gateway, 4 senders: PostgreSQL p50 %.2f ms, p99 %.2f ms | "
        "SQLite p50 %.2f ms, p99 %.2f ms (goal: p50 within 2 ms of SQLite's)\n",
        Percentile(postgres, 0.5), Percentile(postgres, 0.99), Percentile(sqlite, 0.5),
        Percentile(sqlite, 0.99));
}

}  // namespace kalvex::bench
