// kalvex-smsd: the relay daemon. Reads its configuration, opens the queue,
// marks what a dead process left sending as unknown, starts the senders and
// the delivery reports, serves the HTTP API and its status page and stops
// in order on SIGTERM or SIGINT: no new message is taken (a request then is
// answered 503, nothing kept), the answers that are ready go out, the
// exchanges under way end and are recorded, the queue is closed. SIGHUP
// reads the configuration again and takes what can change while it runs
// (config_reload.h); the service manager hears of it all
// (service_notify.h). `kalvex-smsd backup FILE` copies the queue of the
// configuration instead, while the relay runs; `queue`, `routes` and `test`
// are the operators' commands (operator_cli.h).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "alert_intake.h"
#include "config_reload.h"
#include "gateway_setting.h"
#include "group_commit.h"
#include "intake.h"
#include "json_views.h"
#include "loop_watch.h"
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
#include "service_notify.h"
#include "status_page.h"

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

// The steady clock's milliseconds: the loops' turns for the watchdog.
std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// How long a loop may go without a turn before the watchdog takes it for
// stuck: a sender's longest exchange (the library's bound on one), its
// wait for the claim's commit and a margin; a maintenance round's pruning.
constexpr std::int64_t kSenderTurnLimitMs = (120 + 5 + 30) * 1000;
constexpr std::int64_t kMaintenanceTurnLimitMs = 120 * 1000;

// For the tests only (KALVEX_SMSD_TEST_STALL): a loop ("sender" for the
// first sender, "maintenance") stops turning after its first turn until the
// relay stops, as one stuck in a call that never returns would; and
// KALVEX_SMSD_TEST_TURN_LIMIT_MS replaces the limits above.
struct TestStall {
    std::string loop;
    std::int64_t limitMs = 0;
    std::atomic<bool> released{false};

    TestStall() {
        if (const char* loopName = std::getenv("KALVEX_SMSD_TEST_STALL")) {
            loop = loopName;
        }
        if (const char* limit = std::getenv("KALVEX_SMSD_TEST_TURN_LIMIT_MS")) {
            limitMs = std::atoll(limit);
        }
    }
    std::int64_t Limit(std::int64_t ownMs) const { return limitMs > 0 ? limitMs : ownMs; }
    void Turned(const char* name, bool& once) {
        if (loop != name || !once) {
            once = true;
            return;
        }
        while (!released) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
};

std::vector<std::string> RouteNames(const RelayConfig& config) {
    std::vector<std::string> names;
    for (const RouteConfig& route : config.routes) {
        names.push_back(route.name);
    }
    return names;
}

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

int Serve(const std::string& configFile, std::shared_ptr<const RelayConfig> started,
          const Tuning& tuning, Log& log) {
    // What needs a restart is read from `config`, what a reload changes from `live`.
    const RelayConfig& config = *started;
    LiveConfig live(started);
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
    flood.rateOf = [&live](const std::string& route) -> std::optional<Rate> {
        const std::shared_ptr<const RelayConfig> now = live.Get();
        const RouteConfig* found = route.empty() ? nullptr : now->Route(route);
        return found != nullptr ? found->rate : std::nullopt;
    };
    flood.limitsNow = [&live] { return live.Get()->Flood(); };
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
    metrics.Routes(RouteNames(config));
    LoopWatch loops;
    TestStall stall;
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
    const std::string relayName = config.relayName.empty() ? DefaultRelayName() : config.relayName;
    metrics.Relay(relayName);
    sending.claimant = relayName;
    SenderObservers observers;
    observers.changed = changed;
    observers.exchanged = [&](SendOutcome outcome, double seconds) {
        metrics.Exchanged(outcome, seconds, NowMs());
    };
    observers.refused = [&](messaging::GatewayRefusal refusal) { metrics.Refused(refusal); };
    std::vector<std::size_t> senderLoops;
    for (unsigned i = 0; i < std::max(config.senders, 1u); ++i) {
        senderLoops.push_back(
            loops.Add("sender " + std::to_string(i), stall.Limit(kSenderTurnLimitMs), SteadyMs()));
    }
    bool firstSenderTurned = false;
    observers.turned = [&](unsigned index) {
        loops.Turned(senderLoops.at(index), SteadyMs());
        if (index == 0) {
            stall.Turned("sender", firstSenderTurned);
        }
    };
    observers.merged = [&](std::size_t rows) { metrics.Merged(rows); };
    // The last credit the gateway told, for the status page (NaN: none yet).
    std::atomic<double> lastCredit{std::numeric_limits<double>::quiet_NaN()};
    observers.credit = [&](double credit) {
        metrics.Credit(credit);
        lastCredit = credit;
    };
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
    const std::size_t maintenanceLoop =
        loops.Add("the maintenance", stall.Limit(kMaintenanceTurnLimitMs), SteadyMs());
    bool maintenanceTurned = false;
    maintenance.OnTurn([&] {
        loops.Turned(maintenanceLoop, SteadyMs());
        stall.Turned("maintenance", maintenanceTurned);
    });

    GroupCommit commit(queue, now, [&](const std::vector<GroupCommit::QueuedRow>& rows) {
        metrics.Queued(rows.size());
        for (const auto& [id, recipient] : rows) {
            log.Line("#" + std::to_string(id) + " " + recipient + " queued");
        }
    });
    AlertIntake alerts(
        commit, AlertRoutes(config), [&log](const std::string& line) { log.Line(line); }, now);
    alerts.Count([&metrics](const std::string& route, const char* what) {
        metrics.Notification(route, what);
    });
    IntakeSettings intakeSettings;
    intakeSettings.bearerToken = config.ListensOnLoopback() ? "" : config.token;
    intakeSettings.maxParts = config.maxParts;
    intakeSettings.problem = [&health] { return health.Status().Problem(); };
    intakeSettings.maxPartsNow = [&live] { return live.Get()->maxParts; };
    intakeSettings.intakeError = [&metrics](const char* endpoint, int status) {
        metrics.IntakeError(endpoint, status);
    };
    intakeSettings.now = now;
    intakeSettings.relay = relayName;
    Intake intake(
        queue, commit, [&] { return metrics.Render(queue, now()); }, &alerts,
        std::move(intakeSettings));
    OperatorSettings operating;
    operating.routes = [&live] { return RouteViews(*live.Get()); };
    operating.changed = changed;
    operating.now = now;
    operating.authorized = [&intake](const auto& exchange) { return intake.Authorized(exchange); };
    OperatorApi operatorApi(queue, operating);
    server::Router router;
    operatorApi.AddRoutes(router);
    intake.AddRoutes(router);
    StatusPage statusPage(
        StatusSources{queue, [&live] { return live.Get(); }, [&health] { return health.Status(); },
                      [&lastCredit]() -> std::optional<double> {
                          const double credit = lastCredit;
                          return std::isnan(credit) ? std::nullopt : std::optional(credit);
                      },
                      now},
        [&intake](const StatusPage::ExchangePtr& exchange) { return intake.Authorized(exchange); });
    statusPage.AddRoutes(router);

    server::Server server(server::ServerLimits{}, nullptr, 4);
    const int port =
        server.AddListener(config.listen, static_cast<int>(config.port), std::move(router));
    membership.Start();
    maintenance.Start();
    senders.Start();
    reports.Start();
    Watchdog watchdog(loops, SteadyMs, [&log](const std::string& line) { log.Line(line); });
    const std::string readyLine = "ready on " + config.listen + " port " + std::to_string(port) +
                                  ", " + std::to_string(config.senders) + " senders, queue " +
                                  config.database;
    // SIGHUP: the file read and checked as at the start; taken whole or
    // not at all, what needs a restart kept as it runs.
    auto reload = [&] {
        NotifyReloading("reloading " + configFile);
        const LoadedRelayConfig loaded = LoadRelayConfig(
            configFile, [](const std::string& recipient) { return RecipientProblem(recipient); });
        if (!loaded.config) {
            log.Line("reload: the configuration is kept as it runs: " + loaded.error);
            metrics.Reloaded(false);
            NotifyServiceManager("READY=1\nSTATUS=" + readyLine +
                                 "; the last reload was refused: " + loaded.error);
            return;
        }
        const std::shared_ptr<const RelayConfig> running = live.Get();
        ReloadPlan plan = PlanReload(*running, *loaded.config);
        for (const std::string& kept : plan.kept) {
            log.Line("reload: " + kept);
        }
        metrics.Routes(RouteNames(*plan.config));
        alerts.Replace(AlertRoutes(*plan.config));
        live.Set(plan.config);
        // Messages held by flood control are decided on again by the new rules.
        try {
            if (const std::size_t held = queue.LookAgainAtHeld(now())) {
                log.Line("reload: " + std::to_string(held) +
                         " held message(s) looked at again under the new limits");
            }
        } catch (const QueueError& failure) {
            log.Line(std::string("reload: held messages keep their times: ") + failure.what());
        }
        log.Line("reload: " + configFile + " taken, " + std::to_string(plan.config->routes.size()) +
                 " route(s)");
        metrics.Reloaded(true);
        NotifyServiceManager("READY=1\nSTATUS=" + readyLine + "; reloaded");
    };
    server::StopSignalWatcher signals(
        [&] {
            log.Line("stopping: no new messages are taken");
            NotifyServiceManager("STOPPING=1\nSTATUS=stopping: the exchanges under way end");
            stall.released = true;
            commit.Stop();
            server.Stop();
            // Senders and reports start no new exchange from now on.
            senders.RequestStop();
            reports.RequestStop();
            maintenance.RequestStop();
        },
        reload);
    std::printf("kalvex-smsd ready port=%d\n", port);
    std::fflush(stdout);
    log.Line("relay " + relayName + " " + readyLine);
    NotifyServiceManager("READY=1\nSTATUS=" + readyLine);
    watchdog.Start();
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
    kalvex::server::BlockReloadSignal();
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
        return Serve(configFile, std::make_shared<const RelayConfig>(*loaded.config), tuning, log);
    } catch (const std::exception& failure) {
        log.Line(std::string("cannot run: ") + failure.what());
        return 1;
    }
}
