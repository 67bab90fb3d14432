// kalvex-smsd while it runs: SIGHUP reads the configuration again (a good
// one takes effect for the next message in the same process, a bad one is
// kept and the log says why), what it tells the service manager on a
// datagram socket given as NOTIFY_SOCKET (ready, reloading, stopping, the
// watchdog's keep-alive, none once a loop is stuck), and the metrics its
// operators read as a table of actions and the series they move.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay_harness.h"
#include "scratch_directory.h"
#include "tls_peer.h"

namespace kalvex::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::vector<std::string> kQuietSandbox{"--delivery-delay-ms", "300", "--quiet"};

HttpAnswer Alert(Relay& relay, const std::string& route, const std::string& name) {
    return Http("POST", relay.Url("/alertmanager/" + route), FiringNotification(name).dump());
}

// Sends SIGHUP and waits until the reload counted one more `result`.
bool Reload(Relay& relay, const std::string& result) {
    const std::string sample = "kalvex_smsd_config_reloads_total{result=\"" + result + "\"}";
    const double before = Metric(relay, sample);
    return ::kill(relay.Pid(), SIGHUP) == 0 &&
           WaitFor([&] { return Metric(relay, sample) == before + 1; });
}

// A rate of one an hour holds the second alert; the reloaded rate lets it
// go at once, the new recipient gets the next alert, and the process, its
// port and its queue stay as they were.
TEST(RelayReloadTest, GoodConfigurationTakesEffectWithoutARestart) {
    ScratchDirectory scratch;
    Sandbox sandbox(0, kQuietSandbox);
    const std::string before = "[route ops]\nrecipients = 601100100\nrate = 1 per 1h\n";
    Relay relay(RelaySetup{scratch.Path(), sandbox.Port(), sandbox.CaFile(), before});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    const pid_t pid = relay.Pid();

    const std::vector<std::int64_t> first = Ids(Alert(relay, "ops", "DiskFull"));
    ASSERT_EQ(first.size(), 1u);
    relay.WaitForState(first[0], {"accepted", "delivered"});
    const std::vector<std::int64_t> held = Ids(Alert(relay, "ops", "HighLoad"));
    ASSERT_EQ(held.size(), 1u);
    ASSERT_EQ(relay.WaitForState(held[0], {"held"})["state"], "held") << relay.Errors();

    relay.Rewrite("[route ops]\nrecipients = 601100100, 601200200\nrate = 100 per 1m\n");
    ASSERT_TRUE(Reload(relay, "taken"));
    EXPECT_EQ(
        relay.WaitForState(held[0], {"accepted", "delivered"}, seconds(10))["state"].is_string(),
        true)
        << relay.Errors();
    const std::vector<std::int64_t> next = Ids(Alert(relay, "ops", "Backup"));
    ASSERT_EQ(next.size(), 2u) << "the new recipient is not in the route";
    for (const std::int64_t id : next) {
        const json row = relay.WaitForState(id, {"accepted", "delivered"});
        EXPECT_TRUE(row["state"] == "accepted" || row["state"] == "delivered") << row.dump();
    }
    EXPECT_EQ(relay.Pid(), pid);
    EXPECT_EQ(Http("GET", relay.Url("/healthz")).status, 200);
    EXPECT_EQ(InboxMessages(sandbox, "601100100").size(), 3u);
    EXPECT_EQ(InboxMessages(sandbox, "601200200").size(), 1u);
    EXPECT_EQ(relay.Stop(), 0);
    EXPECT_EQ(Lines(relay.Errors(), "taken, 1 route(s)"), 1u) << relay.Errors();
    EXPECT_EQ(Lines(relay.Errors(), "needs a restart"), 0u) << relay.Errors();
}

// A file that no longer reads, or reads with a recipient the gateway would
// refuse, is kept as it runs: one line says why, the old routes work on,
// and what needs a restart is named when the rest is taken.
TEST(RelayReloadTest, BadConfigurationIsKeptAndTheLogSaysWhy) {
    ScratchDirectory scratch;
    Sandbox sandbox(0, kQuietSandbox);
    const std::string good = "[route ops]\nrecipients = 601100100\n";
    Relay relay(RelaySetup{scratch.Path(), sandbox.Port(), sandbox.CaFile(), good});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    const struct {
        const char* name;
        std::string text;
        const char* why;
    } kCases[] = {
        {"not a line", good + "this is no setting\n", "smsd.conf:"},
        {"recipient", "[route ops]\nrecipients = call-me\n", "call-me"},
        {"rate", "[route ops]\nrecipients = 601100100\nrate = nonsense\n", "rate"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        relay.Rewrite(c.text);
        ASSERT_TRUE(Reload(relay, "kept")) << c.text;
        EXPECT_EQ(Metric(relay, "kalvex_smsd_config_last_reload_successful"), 0);
        const std::vector<std::int64_t> ids = Ids(Alert(relay, "ops", c.name));
        ASSERT_EQ(ids.size(), 1u) << "the old route is gone";
        relay.WaitForState(ids[0], {"accepted", "delivered"});
    }

    // Taken, but the number of senders waits for a restart.
    relay.Rewrite("senders = 2\n" + good);
    ASSERT_TRUE(Reload(relay, "taken"));
    EXPECT_EQ(Metric(relay, "kalvex_smsd_config_last_reload_successful"), 1);
    EXPECT_EQ(relay.Stop(), 0);
    const std::string errors = relay.Errors();
    for (const auto& c : kCases) {
        EXPECT_NE(errors.find(c.why), std::string::npos) << c.name << "\n" << errors;
    }
    EXPECT_EQ(Lines(errors, "the configuration is kept as it runs: "), 3u) << errors;
    EXPECT_EQ(Lines(errors, "reload: senders: needs a restart; kept 4"), 1u) << errors;
}

// The service manager's end of the notify protocol: a datagram socket that
// keeps what it gets.
class NotifySocket {
  public:
    explicit NotifySocket(const std::string& path) : path_(path) {
        fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        timeval wait{0, 100000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        reader_ = std::thread([this] { Read(); });
    }
    ~NotifySocket() {
        closing_ = true;
        reader_.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    bool Bound() const { return bound_; }
    std::vector<std::string> Messages() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return messages_;
    }
    // How many messages hold `part`, from message `from` on.
    std::size_t Count(const std::string& part, std::size_t from = 0) const {
        std::size_t n = 0;
        const std::vector<std::string> all = Messages();
        for (std::size_t i = from; i < all.size(); ++i) {
            n += all[i].find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }

  private:
    void Read() {
        char buffer[4096];
        while (!closing_) {
            const ssize_t got = ::recv(fd_, buffer, sizeof buffer, 0);
            if (got > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                messages_.emplace_back(buffer, static_cast<std::size_t>(got));
            }
        }
    }

    std::string path_;
    int fd_ = -1;
    bool bound_ = false;
    std::atomic<bool> closing_{false};
    mutable std::mutex mutex_;
    std::vector<std::string> messages_;
    std::thread reader_;
};

TEST(RelayNotifyTest, TellsReadyReloadingStoppingAndKeepsTheWatchdogFed) {
    ScratchDirectory scratch;
    Sandbox sandbox(0, kQuietSandbox);
    NotifySocket manager(scratch.Path() + "/notify");
    ASSERT_TRUE(manager.Bound());
    RelaySetup setup{scratch.Path(), sandbox.Port(), sandbox.CaFile(),
                     "[route ops]\nrecipients = 601100100\n"};
    setup.env = {{"NOTIFY_SOCKET", scratch.Path() + "/notify"}, {"WATCHDOG_USEC", "400000"}};
    Relay relay(setup);
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    // READY=1 once the port answers; STATUS says where.
    ASSERT_TRUE(WaitFor([&] { return manager.Count("READY=1") == 1; })) << relay.Errors();
    EXPECT_EQ(Http("GET", relay.Url("/healthz")).status, 200);
    EXPECT_EQ(manager.Count("STATUS=ready on 127.0.0.1 port " + std::to_string(relay.Port())), 1u);
    EXPECT_EQ(manager.Messages().front().find("READY=1"), 0u) << "something before READY=1";
    ASSERT_TRUE(WaitFor([&] { return manager.Count("WATCHDOG=1") >= 3; }));

    ASSERT_EQ(::kill(relay.Pid(), SIGHUP), 0);
    ASSERT_TRUE(WaitFor([&] { return manager.Count("READY=1") == 2; })) << relay.Errors();
    const std::vector<std::string> sent = manager.Messages();
    std::size_t reloading = sent.size();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (sent[i].find("RELOADING=1") != std::string::npos) {
            reloading = i;
            EXPECT_NE(sent[i].find("MONOTONIC_USEC="), std::string::npos) << sent[i];
            break;
        }
    }
    ASSERT_LT(reloading, sent.size()) << "no RELOADING=1";
    EXPECT_EQ(manager.Count("READY=1", reloading), 1u) << "READY=1 goes after RELOADING=1";

    EXPECT_EQ(manager.Count("STOPPING=1"), 0u);
    EXPECT_EQ(relay.Stop(), 0);
    ASSERT_TRUE(WaitFor([&] { return manager.Count("STOPPING=1") == 1; }));
}

// A loop that stops turning (a test hook stalls it until the stop) ends the
// keep-alive: the service manager would restart the relay.
TEST(RelayNotifyTest, StuckLoopEndsTheKeepAlive) {
    for (const char* loop : {"sender", "maintenance"}) {
        SCOPED_TRACE(loop);
        ScratchDirectory scratch;
        Sandbox sandbox(0, kQuietSandbox);
        NotifySocket manager(scratch.Path() + "/notify");
        ASSERT_TRUE(manager.Bound());
        RelaySetup setup{scratch.Path(), sandbox.Port(), sandbox.CaFile()};
        setup.env = {{"NOTIFY_SOCKET", scratch.Path() + "/notify"},
                     {"WATCHDOG_USEC", "200000"},
                     {"KALVEX_SMSD_TEST_STALL", loop},
                     {"KALVEX_SMSD_TEST_TURN_LIMIT_MS", "1500"}};
        Relay relay(setup);
        ASSERT_TRUE(relay.Start()) << relay.Errors();
        ASSERT_TRUE(WaitFor([&] { return manager.Count("STATUS=stuck: ") == 1; }));
        // None after it, however long one waits (here: well over the interval).
        const std::size_t at = manager.Messages().size();
        std::this_thread::sleep_for(milliseconds(1000));
        EXPECT_EQ(manager.Count("WATCHDOG=1", at), 0u);
        EXPECT_EQ(relay.Stop(), 0);
        EXPECT_EQ(Lines(relay.Errors(), "watchdog: "), 1u) << relay.Errors();
    }
}

// What operators do and what the gateway answers, each with the series it
// moves (the rest of the table's series stay as they were).
TEST(RelayMetricsTest, IntakeAndNotificationsMoveTheirSeries) {
    ScratchDirectory scratch;
    Sandbox sandbox(0, kQuietSandbox);
    Relay relay(RelaySetup{scratch.Path(), sandbox.Port(), sandbox.CaFile(),
                           "[route ops]\nrecipients = 601100100\n"
                           "[route page]\nrecipients = 601200200\n"});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    const std::string received = "kalvex_smsd_notifications_received_total{route=\"ops\"}";
    const std::string deduplicated = "kalvex_smsd_notifications_deduplicated_total{route=\"ops\"}";
    const std::string bad = "kalvex_smsd_intake_errors_total{endpoint=\"messages\",status=\"400\"}";
    const std::string notJson =
        "kalvex_smsd_intake_errors_total{endpoint=\"messages\",status=\"415\"}";
    const std::string noRoute =
        "kalvex_smsd_intake_errors_total{endpoint=\"alertmanager\",status=\"404\"}";
    const std::vector<std::string> series = {received, deduplicated, bad, notJson, noRoute};
    const json alert = FiringNotification("DiskFull");
    const struct {
        const char* name;
        std::function<long()> act;  // the status it was answered
        long status;
        std::vector<double> after;  // each of `series`, -1 = not there yet
    } kCases[] = {
        {"at the start", [] { return 0L; }, 0, {0, 0, -1, -1, -1}},
        {"a notification",
         [&] { return Http("POST", relay.Url("/alertmanager/ops"), alert.dump()).status; },
         200,
         {1, 0, -1, -1, -1}},
        {"its retry",
         [&] { return Http("POST", relay.Url("/alertmanager/ops"), alert.dump()).status; },
         200,
         {2, 1, -1, -1, -1}},
        {"a request without a recipient",
         [&] {
             return relay.Post({{"text", "no one"}}).status;
         },
         400,
         {2, 1, 1, -1, -1}},
        {"a body that is not JSON",
         [&] {
             return Http("POST", relay.Url("/api/v1/messages"), "to=1",
                         {"Content-Type: text/plain"})
                 .status;
         },
         415,
         {2, 1, 1, 1, -1}},
        {"a route that is not there",
         [&] { return Http("POST", relay.Url("/alertmanager/nowhere"), alert.dump()).status; },
         404,
         {2, 1, 1, 1, 1}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.act(), c.status);
        for (std::size_t i = 0; i < series.size(); ++i) {
            EXPECT_EQ(Metric(relay, series[i]), c.after[i]) << series[i];
        }
    }
    EXPECT_EQ(Metric(relay, "kalvex_smsd_notifications_received_total{route=\"page\"}"), 0);
    // The accepted send's time, on the system clock.
    const std::vector<std::int64_t> ids = Ids(relay.Post({{"to", {"601100100"}}, {"text", "t"}}));
    ASSERT_EQ(ids.size(), 1u);
    relay.WaitForState(ids[0], {"accepted", "delivered"});
    const double sentAt = Metric(relay, "kalvex_smsd_last_accepted_timestamp_seconds");
    const double now = static_cast<double>(std::time(nullptr));
    EXPECT_GT(sentAt, now - 60);
    EXPECT_LE(sentAt, now + 1);
    // Held and sending are states of the queue's own gauge.
    EXPECT_EQ(Metric(relay, "kalvex_smsd_messages{state=\"held\"}"), 0);
    EXPECT_EQ(Metric(relay, "kalvex_smsd_messages{state=\"sending\"}"), 0);
    const std::string file = scratch.Path() + "/metrics.txt";
    std::ofstream(file) << Http("GET", relay.Url("/metrics")).body;
    const Finished check = RunProgram(
        {"/bin/sh", "-c", std::string(KALVEX_PROMTOOL_PATH) + " check metrics < " + file});
    EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
    EXPECT_EQ(relay.Stop(), 0);
}

// Each refusal of the gateway counted by its reason, and none under another.
TEST(RelayMetricsTest, GatewayRefusalsAreCountedByReason) {
    auto refusal = [](const std::string& text) {
        return Reply::Http(
            200, "<?xml version=\"1.0\" encoding=\"windows-1250\"?><response><message>" + text +
                     "</message></response>");
    };
    const struct {
        const char* reason;
        std::string text;  // the gateway's, in Windows-1250
    } kCases[] = {
        {"bad_recipient", "Neplatn\xE9 \xE8\xEDslo p\xF8\xEDjemce."},
        {"bad_login",
         "Neplatn\xE9 p\xF8ihla\x9Aovac\xED \xFA"
         "daje."},
        {"no_credit", "Nedostate\xE8n\xFD kredit."},
        {"other",
         "N\xE1"
         "co jin\xE9ho."},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.reason);
        TlsPeer peer;
        peer.SetReply(refusal(c.text));
        ScratchDirectory scratch;
        Relay relay(
            RelaySetup{scratch.Path(), peer.Port(), TestPki::Get().caFile, "senders = 1\n"});
        ASSERT_TRUE(relay.Start()) << relay.Errors();
        ASSERT_EQ(relay.Post({{"to", {"601100100"}}, {"text", "refused"}}).status, 202);
        const std::string counted =
            std::string("kalvex_smsd_gateway_refusals_total{reason=\"") + c.reason + "\"}";
        // An account's refusal leaves the message queued: probes may count more.
        ASSERT_TRUE(WaitFor([&] { return Metric(relay, counted) >= 1; })) << relay.Errors();
        for (const char* other : {"bad_recipient", "bad_login", "no_credit", "other"}) {
            if (std::string(other) != c.reason) {
                EXPECT_EQ(
                    Metric(relay, std::string("kalvex_smsd_gateway_refusals_total{reason=\"") +
                                      other + "\"}"),
                    0)
                    << other;
            }
        }
        EXPECT_EQ(Metric(relay, "kalvex_smsd_last_accepted_timestamp_seconds"), -1);
        EXPECT_EQ(relay.Stop(), 0);
    }
}

}  // namespace
}  // namespace kalvex::test
