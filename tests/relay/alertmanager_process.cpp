// Alertmanager as a process: its configuration, its start until ready, its
// alerts API and its cluster status.
#include "alertmanager_process.h"

#include <ctime>
#include <fstream>

#include "relay_harness.h"
#include "tls_peer.h"

namespace kalvex::test {
namespace {

using nlohmann::json;

// Formats in UTC through gmtime_r, because the literal Z in the pattern claims UTC; local time
// would shift every alert. Fractions of a second are lost, and the 20 characters plus terminator
// fit the buffer.
std::string Rfc3339(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
    return text;
}

}  // namespace

// Delegates with a setup built on the spot, so the cluster fields keep their defaults and
// clusterPort 0 starts it alone.
Alertmanager::Alertmanager(const std::string& webhook, const std::string& repeatInterval)
    : Alertmanager([&] {
          AlertmanagerSetup setup;
          setup.webhook = webhook;
          setup.repeatInterval = repeatInterval;
          return setup;
      }()) {}

// Members are initialised before this body runs, so the scratch directory, port_ and start_ are
// already usable here. program_ is declared after scratch_ and is therefore destroyed before it.
Alertmanager::Alertmanager(const AlertmanagerSetup& setup) : port_(UnusedPort()) {
    const std::string config = scratch_.Path() + "/alertmanager.yml";
    // The stream is a temporary: it is flushed and closed at the end of this statement, before the
    // process starts and reads the file.
    std::ofstream(config) << "route:\n"
                             "  receiver: sms\n"
                             "  group_by: ['alertname']\n"
                             "  group_wait: 300ms\n"
                             "  group_interval: 1s\n"
                             "  repeat_interval: "
                          << setup.repeatInterval
                          << "\n"
                             "receivers:\n"
                             "- name: sms\n"
                             "  webhook_configs:\n"
                             "  - url: "
                          << setup.webhook << "\n    send_resolved: true\n";
    std::vector<std::string> argv{KALVEX_ALERTMANAGER_PATH, "--config.file=" + config,
                                  "--storage.path=" + scratch_.Path() + "/data",
                                  "--web.listen-address=127.0.0.1:" + std::to_string(port_),
                                  "--log.level=warn"};
    // The empty address turns clustering off; leaving the flag out would make Alertmanager listen
    // on its default cluster port.
    if (setup.clusterPort == 0) {
        argv.emplace_back("--cluster.listen-address=");
    } else {
        const std::string own = "127.0.0.1:" + std::to_string(setup.clusterPort);
        argv.push_back("--cluster.listen-address=" + own);
        argv.push_back("--cluster.advertise-address=" + own);
        argv.push_back("--cluster.peer-timeout=" + setup.peerTimeout);
        for (const std::uint16_t peer : setup.peers) {
            argv.push_back("--cluster.peer=127.0.0.1:" + std::to_string(peer));
        }
    }
    program_ = std::make_unique<RunningProgram>(argv);
    // A failed wait does not throw, it only leaves ready_ false, so callers must check Ready()
    // before posting.
    ready_ = WaitFor([&] { return Http("GET", Url("/-/ready")).status == 200; });
}

std::string Alertmanager::Url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// Alerts differ only in their instance label, so grouping by alertname puts three instances into
// one notification. The default start is the fixed start_, so a later post that resolves them
// repeats the same startsAt.
long Alertmanager::Post(const std::string& name, const std::vector<std::string>& instances,
                        std::chrono::system_clock::time_point endsAt,
                        std::optional<std::chrono::system_clock::time_point> startsAt) {
    json alerts = json::array();
    for (const std::string& instance : instances) {
        // Nested pairs become JSON objects; the double braces around the single annotation keep it
        // an object rather than an array of two strings.
        alerts.push_back(
            {{"labels", {{"alertname", name}, {"instance", instance}, {"severity", "critical"}}},
             {"annotations", {{"summary", "Disk almost full"}}},
             {"startsAt", Rfc3339(startsAt.value_or(start_))},
             {"endsAt", Rfc3339(endsAt)}});
    }
    return Http("POST", Url("/api/v2/alerts"), alerts.dump()).status;
}

std::size_t Alertmanager::ClusterPeers() const {
    const json status = Http("GET", Url("/api/v2/status")).Json();
    // The order matters: each test guards the next lookup, since operator[] on a const json must
    // not be given a missing key.
    if (!status.is_object() || !status.contains("cluster") ||
        !status["cluster"].contains("peers") || !status["cluster"]["peers"].is_array()) {
        return 0;
    }
    return status["cluster"]["peers"].size();
}

}  // namespace kalvex::test
