// kalvex-smsd: the relay daemon. Reads its configuration, opens the queue,
// marks what a dead process left sending as unknown, starts the senders and
// the delivery reports, serves the HTTP API and stops in order on SIGTERM or
// SIGINT: no new message is taken (a request then is answered 503, nothing
// kept), the answers that are ready go out, the exchanges under way end
// and are recorded, the queue is closed. `kalvex-smsd backup FILE` copies
// the queue of the configuration instead, while the relay runs; `queue`,
// `routes` and `test` are the operators' commands (operator_cli.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "alert_intake.h"
#include "gateway_setting.h"
#include "group_commit.h"
#include "intake.h"
#include "json_views.h"
#include "maintenance.h"
#include "membership.h"
#include "message_request.h"
#include "operator_api.h"
#include "operator_cli.h"
#include "queue/postgres_queue.h"
#include "queue/sqlite_queue.h"
#include "queue_backup.h"
#include "recipients.h"
#include "relay_clock.h"
#include "relay_config.h"
#include "relay_metrics.h"
#include "reports.h"
#include "senders.h"
#include "sending_health.h"
#include "server/server.h"
#include "server/stop_signals.h"

namespace kalvex::relay {
namespace {

constexpr int kExitConfig = 78;  // EX_CONFIG: the configuration cannot be used
constexpr int kExitUsage = 64;

std::int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// One line on stderr, with the time; lines of several threads never mix.
class Log {
  public:
    void Line(const std::string& text) {
        const std::string stamp = TimeJson(NowMs()).get<std::string>();
        std::lock_guard<std::mutex> lock(mutex_);
        std::fprintf(stderr, "%s %s\n", stamp.c_str(), text.c_str());
        std::fflush(stderr);
    }

  private:
    std::mutex mutex_;
};

std::string ChangeLine(const Change& change) {
    std::string line;
    if (change.id != 0) {
        line = "#" + std::to_string(change.id) + " " + change.recipient + " " +
               StateWord(change.from) + " -> " + StateWord(change.to);
    }
    if (!change.detail.empty()) {
        line += (line.empty() ? "" : ": ") + change.detail;
    }
    return line;
}

// The queue file is held by one relay at a time: a second one would mark
// the first one's sending rows unknown at its start.
class QueueLock {
  public:
    explicit QueueLock(const std::string& database) {
        const std::string path = database + ".lock";
        fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            error_ = "cannot open " + path + ": " + std::strerror(errno);
        } else if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            error_ = "another kalvex-smsd holds " + database;
        }
    }
    ~QueueLock() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    QueueLock(const QueueLock&) = delete;
    QueueLock& operator=(const QueueLock&) = delete;
    const std::string& Error() const { return error_; }

  private:
    int fd_ = -1;
    std::string error_;
};

struct Tuning {
    std::int64_t retryFirstMs = 2000;
    std::int64_t retryMaxMs = 300000;
    std::int64_t reportFirstMs = 10000;
    std::int64_t reportMaxMs = 600000;
    long stallTimeoutS = 0;  // 0: the library's own
};

std::map<std::string, AlertRoute> AlertRoutes(const RelayConfig& config) {
    std::map<std::string, AlertRoute> routes;
    for (const RouteConfig& route : config.routes) {
        AlertRoute alert;
        alert.recipients = route.recipients;
        alert.textTemplate = route.alertTemplate;
        alert.maxParts = config.maxParts;
        alert.timeZone = route.timeZone;
        alert.sendResolved = route.sendResolved;
        alert.expiresInMs = route.expiresIn.count() * 1000;
        alert.fallback = route.fallback;
        alert.fallbackAfterMs = route.fallbackAfter.count() * 1000;
        alert.retryWindowMs = route.retryWindow.count() * 1000;
        alert.severityRecipients = route.severityRecipients;
        alert.quiet = route.quiet;
        alert.resendUnconfirmed = route.resendUnconfirmed;
        routes.emplace(route.name, std::move(alert));
    }
    return routes;
}

int Serve(const RelayConfig& config, const Tuning& tuning, Log& log) {
    // Only a file is held by one relay: a shared queue is shared.
    std::optional<QueueLock> lock;
    if (!config.SharedQueue()) {
        lock.emplace(config.database);
    }
    if (lock && !lock->Error().empty()) {
        log.Line("cannot start: " + lock->Error());
        return 1;
    }
    FloodRules flood;
    flood.limits = config.Flood();
    flood.rateOf = [&config](const std::string& route) -> std::optional<Rate> {
        const RouteConfig* found = route.empty() ? nullptr : config.Route(route);
        return found != nullptr ? found->rate : std::nullopt;
    };
    std::unique_ptr<Queue> opened;
    try {
        if (config.SharedQueue()) {
            opened = std::make_unique<PostgresQueue>(config.databaseUrl, flood);
        } else {
            opened = std::make_unique<SqliteQueue>(config.database, flood);
        }
    } catch (const QueueError& failure) {
        log.Line("cannot start: the queue " + config.database +
                 " cannot be used: " + failure.what());
        return 1;
    }
    Queue& queue = *opened;
    // Waits are measured on the relay's clock: a step of the system clock
    // changes none (the maintenance loop shifts the queue's times by it).
    RelayClock clock;
    const std::function<std::int64_t()> now = [&clock] { return clock.NowMs(); };

    RelayMetrics metrics;
    // For the tests only: the process dies right after the commit of a
    // message's final report, as a crash or a power loss at that point would.
    const char* crashAt = std::getenv("KALVEX_SMSD_TEST_CRASH_AT");
    const bool crashAfterReport = crashAt != nullptr && std::string(crashAt) == "final-report";
    auto changed = [&](const Change& change) {
        log.Line(ChangeLine(change));
        metrics.Changed(change);
        if (crashAfterReport && change.from == State::kAccepted && change.to != State::kAccepted) {
            std::_Exit(86);
        }
    };
    for (const Delivery& row : queue.RecoverSending(now())) {
        changed(Change{row.id, row.recipient, State::kSending, State::kUnknown,
                       "the relay stopped while sending it: never sent again"});
    }

    Account account{config.login, config.password};
    SenderSettings sending;
    sending.workers = config.senders;
    sending.target = messaging::TargetFor({config.gatewayHost, config.gatewayPort, config.caFile},
                                          GatewayTarget::BuiltIn());
    if (tuning.stallTimeoutS > 0) {
        sending.target.stallTimeoutSeconds = tuning.stallTimeoutS;
    }
    sending.tlsResumption = config.tlsResumption;
    sending.account = account;
    sending.backoff = Backoff{tuning.retryFirstMs, tuning.retryMaxMs};
    sending.firstReportMs = tuning.reportFirstMs;
    const std::string relayName =
        config.relayName.empty() ? DefaultRelayName() : config.relayName;
    metrics.Relay(relayName);
    sending.claimant = relayName;
    SenderObservers observers;
    observers.changed = changed;
    observers.exchanged = [&](SendOutcome outcome, double seconds) {
        metrics.Exchanged(outcome, seconds);
    };
    observers.merged = [&](std::size_t rows) { metrics.Merged(rows); };
    observers.credit = [&](double credit) { metrics.Credit(credit); };
    HealthSettings healthSettings;
    healthSettings.minCredit = config.minCredit;
    SendingHealth health(healthSettings, [&](const HealthStatus& status, const std::string& line) {
        metrics.Health(status);
        log.Line(line);
    });
    Senders senders(queue, sending, health, observers, now);

    MembershipSettings member;
    member.relay = relayName;
    member.leaseMs = config.lease.count() * 1000;
    member.heartbeatMs = config.heartbeat.count() * 1000;
    MembershipObservers memberObservers;
    memberObservers.changed = changed;
    memberObservers.reaped = [&metrics](std::size_t rows) { metrics.Reaped(rows); };
    memberObservers.log = [&log](const std::string& line) { log.Line(line); };
    Membership membership(queue, member, health, memberObservers, now);
    // The first lease is held before any sender starts.
    membership.Beat();

    ReportSettings reporting;
    reporting.target = sending.target;
    reporting.account = account;
    reporting.backoff = Backoff{tuning.reportFirstMs, tuning.reportMaxMs};
    reporting.pollMs = std::min<std::int64_t>(1000, tuning.reportFirstMs);
    // A report query costs an exchange as a send does, and a commit of its
    // own: twice the senders keep up with what they send.
    reporting.workers = 2 * std::max(config.senders, 1u);
    ReportObservers reportObservers;
    reportObservers.changed = changed;
    reportObservers.queueFailed = [&health, &now](const std::string& why) {
        health.QueueFailed(why, now());
    };
    reportObservers.queueWritten = [&health, &now] { health.QueueWritten(now()); };
    Reports reports(queue, reporting, reportObservers, now);

    MaintenanceSettings housekeeping;
    housekeeping.keepMs = config.keep.count() * 1000;
    Maintenance maintenance(
        queue, housekeeping, changed, [&log](const std::string& line) { log.Line(line); }, now);
    maintenance.WatchClock(clock, [&health](std::int64_t stepMs) { health.ShiftTimes(stepMs); });

    GroupCommit commit(queue, now, [&](const std::vector<GroupCommit::QueuedRow>& rows) {
        metrics.Queued(rows.size());
        for (const auto& [id, recipient] : rows) {
            log.Line("#" + std::to_string(id) + " " + recipient + " queued");
        }
    });
    AlertIntake alerts(
        commit, AlertRoutes(config), [&log](const std::string& line) { log.Line(line); }, now);
    Intake intake(
        queue, commit, [&] { return metrics.Render(queue, now()); }, &alerts,
        IntakeSettings{config.ListensOnLoopback() ? "" : config.token, config.maxParts,
                       [&health] { return health.Status().Problem(); }, now, relayName});
    OperatorSettings operating;
    operating.routes = [&config] { return RouteViews(config); };
    operating.changed = changed;
    operating.now = now;
    operating.authorized = [&intake](const auto& exchange) { return intake.Authorized(exchange); };
    OperatorApi operatorApi(queue, operating);
    server::Router router;
    operatorApi.AddRoutes(router);
    intake.AddRoutes(router);

    server::Server server(server::ServerLimits{}, nullptr, 4);
    const int port =
        server.AddListener(config.listen, static_cast<int>(config.port), std::move(router));
    membership.Start();
    maintenance.Start();
    senders.Start();
    reports.Start();
    server::StopSignalWatcher signals([&] {
        log.Line("stopping: no new messages are taken");
        commit.Stop();
        server.Stop();
        // Senders and reports start no new exchange from now on.
        senders.RequestStop();
        reports.RequestStop();
        maintenance.RequestStop();
    });
    std::printf("kalvex-smsd ready port=%d\n", port);
    std::fflush(stdout);
    log.Line("relay " + relayName + " ready on " + config.listen + " port " + std::to_string(port) + ", " +
             std::to_string(config.senders) + " senders, queue " + config.database);
    server.Run();
    commit.Stop();
    operatorApi.Stop();
    senders.Stop();
    reports.Stop();
    maintenance.Stop();
    membership.Stop();
    log.Line("stopped");
    return 0;
}

}  // namespace
}  // namespace kalvex::relay

int main(int argc, char** argv) {
    using namespace kalvex::relay;
    kalvex::server::BlockStopSignals();
    CLI::App app(
        "kalvex-smsd: a relay that queues text messages and sends them through the "
        "gateway");
    std::string configFile = kDefaultConfigFile;
    bool checkOnly = false;
    Tuning tuning;
    app.add_option("--config", configFile, "configuration file")->capture_default_str();
    app.add_flag("--check-config", checkOnly, "check the configuration and exit");
    app.add_option("--stall-timeout-s", tuning.stallTimeoutS,
                   "abort a gateway exchange after this long without a byte moving")
        ->check(CLI::Range(1, 600));
    app.add_option("--retry-first-ms", tuning.retryFirstMs,
                   "first wait before a send is tried again")
        ->check(CLI::Range(1, 3600000));
    app.add_option("--retry-max-ms", tuning.retryMaxMs, "longest wait between tries of a send")
        ->check(CLI::Range(1, 86400000));
    app.add_option("--report-first-ms", tuning.reportFirstMs,
                   "from acceptance to the first delivery-report query")
        ->check(CLI::Range(1, 3600000));
    app.add_option("--report-max-ms", tuning.reportMaxMs, "longest wait between report queries")
        ->check(CLI::Range(1, 86400000));
    // A later option overrides an earlier one (a unit's settings, then a test's).
    for (CLI::Option* option : app.get_options()) {
        option->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
    }
    std::string backupFile;
    CLI::App* backup = app.add_subcommand(
        "backup", "copy the queue to FILE, consistent and checked, while the relay runs");
    backup->add_option("FILE", backupFile, "the copy's file (replaced when it is there)")
        ->required();
    backup->fallthrough();
    OperatorCli operatorCli(app);
    app.set_version_flag("--version", std::string("kalvex-smsd ") + KALVEX_SMSD_VERSION);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& error) {
        const int status = app.exit(error);
        return status == 0 ? 0 : kExitUsage;
    }
    if (operatorCli.Chosen()) {
        return operatorCli.Run(configFile, stdout, stderr);
    }
    Log log;
    const LoadedRelayConfig loaded = LoadRelayConfig(
        configFile, [](const std::string& recipient) { return RecipientRefusal(recipient); });
    if (!loaded.config) {
        std::fprintf(stderr, "kalvex-smsd: %s\n", loaded.error.c_str());
        return kExitConfig;
    }
    if (*backup && loaded.config->SharedQueue()) {
        std::fprintf(stderr,
                     "kalvex-smsd: backup: the queue is in PostgreSQL: back it up with the "
                     "server's own tools (pg_dump)\n");
        return 1;
    }
    if (*backup) {
        const BackupResult copied = BackupQueue(loaded.config->database, backupFile);
        if (!copied.ok) {
            std::fprintf(stderr, "kalvex-smsd: backup: %s\n", copied.error.c_str());
            return 1;
        }
        std::printf("%s: a copy of %s, %lld messages, %lld bytes, integrity ok\n",
                    backupFile.c_str(), loaded.config->database.c_str(),
                    static_cast<long long>(copied.messages), static_cast<long long>(copied.bytes));
        return 0;
    }
    if (checkOnly && loaded.config->SharedQueue()) {
        const std::string problem = PostgresQueue::Check(loaded.config->databaseUrl);
        if (!problem.empty()) {
            std::fprintf(stderr, "kalvex-smsd: %s: database_url_file: %s\n", configFile.c_str(),
                         problem.c_str());
            return kExitConfig;
        }
    }
    if (checkOnly) {
        std::printf("%s: configuration usable, %zu route(s)\n", configFile.c_str(),
                    loaded.config->routes.size());
        return 0;
    }
    try {
        return Serve(*loaded.config, tuning, log);
    } catch (const std::exception& failure) {
        log.Line(std::string("cannot run: ") + failure.what());
        return 1;
    }
}
