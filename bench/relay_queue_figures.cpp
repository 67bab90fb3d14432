// The queue's figures of kalvex_relay_bench: a flood of alerts to one
// number, and a large queue of final rows.
#include "relay_queue_figures.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "relay_harness.h"
#include "scratch_directory.h"

namespace kalvex::bench {
namespace {

using Clock = std::chrono::steady_clock;
using test::Http;
using test::Relay;
using test::RelaySetup;

// Measures a relay process from outside, through its HTTP API, its log and its SQLite file.
// FloodFigures has Flood run a fresh relay once for the times and, where strace can be executed, a
// second time for the count of syncs. LargeQueueFigures starts a relay to get an empty queue file,
// stops it, lets Fill write the rows, then starts it again and times requests through Timed and
// its own posts. Each prints one line of figures to stdout, and a relay that does not start is
// reported on stderr.
double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

// Sorts its own copy, so the caller's order stays. An even count gives the upper of the two middle
// values, not their mean: {1, 2, 3, 4} has index 4 / 2 = 2 and gives 3.
double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0;
    }
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// The empty case must come first, as max_element then returns end(), which must not be
// dereferenced.
double Highest(const std::vector<double>& values) {
    return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
}

// Milliseconds each of `count` GETs of `path` took.
std::vector<double> Timed(const Relay& relay, const std::string& path, int count) {
    std::vector<double> ms;
    for (int i = 0; i < count; ++i) {
        // The clock runs around the whole Http call, so the figure is what a client waits, not
        // just the relay's own work.
        const auto start = Clock::now();
        Http("GET", relay.Url(path));
        ms.push_back(Ms(Clock::now() - start));
    }
    return ms;
}

// The fsync and fdatasync calls of process `pid` while it is attached
// (strace, from the Debian package of that name): the queue's commits.
class SyncCounter {
  public:
    // -f follows all the relay's threads, and -c collects one table of totals instead of a line
    // per call. The table goes to `file`, so it does not mix with the output of the benchmark.
    SyncCounter(pid_t pid, const std::string& file)
        : file_(file),
          strace_({"/usr/bin/strace", "-f", "--seccomp-bpf", "-qq", "-c", "-e",
                   "trace=fsync,fdatasync", "-o", file, "-p", std::to_string(pid)}) {
        // strace says nothing once attached; its threads are attached at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    // Detaches; the calls counted.
    long Stop() {
        // strace -c writes its table when it ends, so the file can be read only after this.
        strace_.Stop();
        std::ifstream in(file_);
        std::string line;
        long calls = 0;
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::vector<std::string> fields;
            for (std::string word; words >> word;) {
                fields.push_back(word);
            }
            // "% time seconds usecs/call calls [errors] syscall"
            if (fields.size() >= 5 && (fields.back() == "fsync" || fields.back() == "fdatasync")) {
                // The count is the fourth field whether or not the errors column is filled, since
                // that one comes after it: "60.00 0.000120 12 10 fsync" adds 10. The test on the
                // last field passes over the heading, the rules and the total, which would count
                // the calls twice.
                calls += std::atol(fields[3].c_str());
            }
        }
        return calls;
    }

  private:
    std::string file_;
    test::RunningProgram strace_;
};

// The route's name is the last part of the path that Flood posts to. At one message an hour the
// first alert uses up the rate, and the others stay held for as long as a run lasts.
std::string FloodConfig() {
    return "[route flood]\nrecipients = 601234567\nrate = 1 per 1h\n";
}

// Flood caps its goal to match this limit, so the two numbers must change together.
nlohmann::json Listing(const Relay& relay) {
    return Http("GET", relay.Url("/api/v1/messages?limit=1000")).Json();
}

// Reads the first column of the first row. The result stays -1 if the statement does not compile
// or gives no row; finalizing a null statement does nothing, so one exit serves every case.
long Scalar(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* statement = nullptr;
    long value = -1;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK &&
        sqlite3_step(statement) == SQLITE_ROW) {
        value = static_cast<long>(sqlite3_column_int64(statement, 0));
    }
    sqlite3_finalize(statement);
    return value;
}

// Whole KiB, rounded down: 1536 bytes give 1. A file that cannot be examined gives 0.
long FileKib(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? static_cast<long>(info.st_size / 1024) : 0;
}

// `rows` delivered messages with one send attempt each, in one transaction.
bool Fill(const std::string& database, long rows) {
    sqlite3* db = nullptr;
    if (sqlite3_open(database.c_str(), &db) != SQLITE_OK) {
        // sqlite3_open usually hands out a handle even when it fails, and that handle has to be
        // closed as well.
        sqlite3_close(db);
        return false;
    }
    sqlite3_exec(db, "PRAGMA synchronous = OFF; BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* row = nullptr;
    sqlite3_stmt* attempt = nullptr;
    // ?3 is bound once and used three times: the message is created and accepted at the same
    // moment and expires 86,400,000 ms, one day, later.
    sqlite3_prepare_v2(db,
                       "INSERT INTO deliveries (recipient, text, summary, route, state, "
                       "created_ms, expires_ms, due_ms, gateway_id, accepted_ms, report, fallback, "
                       "fallback_after_ms) VALUES (?1, ?2, '', '', 'delivered', ?3, ?3 + 86400000, "
                       "9000000000000000, ?4, ?3, 'delivered 20261225180000', '', 0)",
                       -1, &row, nullptr);
    sqlite3_prepare_v2(db,
                       "INSERT INTO attempts (delivery, at_ms, kind, code, error) "
                       "VALUES (?1, ?2, 'send', 0, '')",
                       -1, &attempt, nullptr);
    // Rows lie one second apart and end just before now: with 1000 rows, row 0 is 1000 s old and
    // row 999 is 1 s old.
    const std::int64_t start = std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count() -
                               rows * 1000;
    // A statement that failed to compile is null, for instance when the relay has not made the
    // tables; the loop and the commit are then skipped.
    bool good = row != nullptr && attempt != nullptr;
    for (long i = 0; good && i < rows; ++i) {
        // Row 7 gets 601000007, the number LargeQueueFigures filters by, so that listing finds a
        // match once there are 8 rows. Numbers repeat only after 5,000,000 rows.
        const std::string recipient = "60" + std::to_string(1000000 + i % 5000000);
        const std::string text =
            "Backup of db" + std::to_string(i % 97) + " finished at night " + std::to_string(i);
        char id[16];
        // Twelve hexadecimal digits with leading zeros, so row 255 gets 0000000000ff; with the
        // final null that takes 13 of the 16 bytes.
        std::snprintf(id, sizeof id, "%012lx", static_cast<unsigned long>(i));
        sqlite3_bind_text(row, 1, recipient.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_text(row, 2, text.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_bind_int64(row, 3, start + i * 1000);
        sqlite3_bind_text(row, 4, id, -1, SQLITE_TRANSIENT);
        good = sqlite3_step(row) == SQLITE_DONE;
        // A statement must be reset before it can be bound and stepped again for the next row.
        sqlite3_reset(row);
        // Links the attempt to the delivery just inserted. The id has to be read before the
        // attempt is inserted, as that insert replaces the last row id.
        sqlite3_bind_int64(attempt, 1, sqlite3_last_insert_rowid(db));
        sqlite3_bind_int64(attempt, 2, start + i * 1000);
        good = good && sqlite3_step(attempt) == SQLITE_DONE;
        sqlite3_reset(attempt);
    }
    // Both statements must be finalized before sqlite3_close, which otherwise refuses with
    // SQLITE_BUSY and leaves the database open.
    sqlite3_finalize(row);
    sqlite3_finalize(attempt);
    // After a failed insert COMMIT is skipped, and closing the connection rolls the open
    // transaction back, so the file keeps either all rows or none.
    good = good && sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return good;
}

}  // namespace

namespace {

// The result of one Flood. The defaults also stand for a run that was not made or whose relay did
// not start, which is why commits begins at -1, a value no count can have.
struct FloodRun {
    double posted = 0;   // s until every notification was answered
    double settled = 0;  // s until every alert but the one sent was held
    long commits = -1;   // with counted syncs
    long holds = 0;
    long lines = 0;
};

// One flood; with `countSyncs` strace counts the commits (and slows the
// relay down: its times are not reported).
FloodRun Flood(const test::Sandbox& sandbox, const std::string& smsd, int alerts, bool countSyncs) {
    FloodRun run;
    // Declared before the relay, so it is destroyed after it and the directory outlives the
    // process working in it.
    test::ScratchDirectory scratch;
    RelaySetup setup{scratch.Path(), sandbox.Port(), sandbox.CaFile(), FloodConfig(), {}};
    setup.program = smsd;
    Relay relay(setup);
    if (!relay.Start()) {
        std::fprintf(stderr, "relay did not start: %s\n", relay.Errors().c_str());
        return run;
    }
    // Attached only once the relay has started and stopped again before relay.Stop(), so syncs
    // made while starting up or shutting down stay out of the count.
    std::unique_ptr<SyncCounter> syncs;
    if (countSyncs) {
        syncs = std::make_unique<SyncCounter>(relay.Pid(), scratch.Path() + "/strace.txt");
    }
    const auto start = Clock::now();
    std::atomic<int> next{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < 8; ++c) {
        clients.emplace_back([&] {
            // The shared counter gives each alert number to exactly one of the 8 clients, and the
            // number makes the alert's name distinct. Each client ends on its first number past
            // the range, so the counter finishes at alerts + 8.
            for (int i = next++; i < alerts; i = next++) {
                Http("POST", relay.Url("/alertmanager/flood"),
                     test::FiringNotification("Flood" + std::to_string(i)).dump());
            }
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    run.posted = Ms(Clock::now() - start) / 1000;
    // Until every alert but the one sent is held (the listing shows 1000 at most).
    const std::size_t goal = static_cast<std::size_t>(std::min(alerts, 1000) - 1);
    // With 500 alerts the goal is 499; with 5000 it is 999, so for larger floods the wait ends
    // when the listed messages are held.
    test::WaitFor(
        [&] {
            const nlohmann::json list = Listing(relay);
            std::size_t held = 0;
            for (const nlohmann::json& row : list["messages"]) {
                held += row["held"] == true && row["state"] != "sending" ? 1 : 0;
            }
            return held >= goal;
        },
        std::chrono::seconds(600));
    // Counted from the same start as `posted`, so it includes the posting time.
    run.settled = Ms(Clock::now() - start) / 1000;
    if (syncs) {
        run.commits = syncs->Stop();
    }
    // The relay is stopped before its log and database are read, so that no line or attempt is
    // added during the count.
    relay.Stop();
    const std::string log = relay.Errors();
    run.lines = static_cast<long>(std::count(log.begin(), log.end(), '\n'));
    sqlite3* db = nullptr;
    // Opened read-only, since the count must not change the queue. A query that fails leaves holds
    // at -1.
    sqlite3_open_v2(relay.Database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
    run.holds = Scalar(db, "SELECT COUNT(*) FROM attempts WHERE kind = 'hold'");
    sqlite3_close(db);
    return run;
}

}  // namespace

void FloodFigures(const test::Sandbox& sandbox, const std::string& smsd, int alerts) {
    // Times, holds and log lines are taken from this run without strace; only the commits come
    // from the second.
    const FloodRun timed = Flood(sandbox, smsd, alerts, false);
    const FloodRun counted = ::access("/usr/bin/strace", X_OK) == 0
                                 ? Flood(sandbox, smsd, alerts, true)
                                 : FloodRun{};  // -1: not counted
    std::printf(
        "flood       %d alerts to one number over its rate: posted in %.2f s, all held after "
        "%.2f s; %ld hold attempts, %ld log lines; %ld commits (fsync, counted in a second run)\n",
        alerts, timed.posted, timed.settled, timed.holds, timed.lines, counted.commits);
}

void LargeQueueFigures(const test::Sandbox& sandbox, const std::string& smsd, long rows) {
    test::ScratchDirectory scratch;
    // A credit floor no send can meet: after the first send nothing else
    // goes, and only the intake's commits are measured.
    RelaySetup setup{
        scratch.Path(), sandbox.Port(), sandbox.CaFile(), "min_credit = 1000000000\n", {}};
    setup.program = smsd;
    Relay relay(setup);
    if (!relay.Start()) {  // makes the queue file
        std::fprintf(stderr, "relay did not start: %s\n", relay.Errors().c_str());
        return;
    }
    // The first start serves only to create the tables, as Fill inserts rows but makes no schema.
    // The relay is stopped so that Fill has the file to itself.
    relay.Stop();
    if (!Fill(relay.Database(), rows)) {
        std::fprintf(stderr, "cannot fill %s\n", relay.Database().c_str());
        return;
    }
    // Taken after Fill, so `ready` covers only the start on a full queue.
    const auto start = Clock::now();
    if (!relay.Start()) {
        std::fprintf(stderr, "relay did not start: %s\n", relay.Errors().c_str());
        return;
    }
    const double ready = Ms(Clock::now() - start) / 1000;
    // The inner braces make "to" a JSON array with one number, and "text" a plain string.
    const nlohmann::json message = {{"to", {"601234567"}}, {"text", "latency"}};
    // Uses up the one send that goes out, and the pause lets it finish before anything is timed.
    relay.Post(message);
    std::this_thread::sleep_for(std::chrono::seconds(1));

    // Of 20 samples Median takes the eleventh smallest; of the 5 taken for each filtered listing,
    // the third.
    const std::vector<double> metrics = Timed(relay, "/metrics", 20);
    const std::vector<double> health = Timed(relay, "/healthz", 20);
    // Fill writes only delivered rows, so none of them matches this state.
    const std::vector<double> byState = Timed(relay, "/api/v1/messages?state=unknown&limit=100", 5);
    const std::vector<double> byRecipient =
        Timed(relay, "/api/v1/messages?recipient=601000007&limit=100", 5);
    // Posts one after another from this thread, so each time is the latency of a single request
    // with no other POST beside it.
    auto posts = [&](int count) {
        std::vector<double> ms;
        for (int i = 0; i < count; ++i) {
            const auto at = Clock::now();
            relay.Post(message);
            ms.push_back(Ms(Clock::now() - at));
        }
        return ms;
    };
    const std::vector<double> quiet = posts(200);
    std::atomic<bool> stop{false};
    // Polls without a pause, so that nearly all of the second 200 posts meet a request for
    // /metrics or /healthz.
    std::thread poller([&] {
        while (!stop) {
            Http("GET", relay.Url("/metrics"));
            Http("GET", relay.Url("/healthz"));
        }
    });
    const std::vector<double> polled = posts(200);
    stop = true;
    // The poller uses `stop` and `relay` by reference, so it has to end before the relay is
    // stopped and before this function returns.
    poller.join();
    relay.Stop();
    std::printf(
        "large queue %ld rows (%.0f MiB): ready in %.2f s; /metrics %.2f ms (max %.2f), /healthz "
        "%.2f ms, ?state= %.1f ms, ?recipient= %.1f ms; POST median %.2f ms, %.2f ms while "
        "/metrics and /healthz are polled\n",
        rows, static_cast<double>(FileKib(relay.Database())) / 1024.0, ready, Median(metrics),
        Highest(metrics), Median(health), Median(byState), Median(byRecipient), Median(quiet),
        Median(polled));
}

}  // namespace kalvex::bench
