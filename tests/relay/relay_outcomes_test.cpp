// kalvex-smsd as a process where an outcome and what follows from it meet:
// a refusal about the account (nothing sent: the messages wait and go once
// the account is fixed), the fallback of a message that did not arrive
// (however it ended, and across a crash right after its report), and a
// stop during report queries. What the gateway got is counted in the sandbox's inbox or by the
// HTTPS test peer.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t count = 0;
    for (std::size_t at = text.find(part); at != std::string::npos;
         at = text.find(part, at + part.size())) {
        ++count;
    }
    return count;
}

std::string Metrics(Relay& relay) {
    return Http("GET", relay.Url("/metrics")).body;
}

// The gateway refuses the account (credit run out; a password it does not
// take): the messages stay queued, /healthz and a metric say why, one log
// line says so, and once the account is fixed (a top-up; the password the
// gateway takes) every message goes once, without a restart.
TEST(RelayOutcomesTest, AccountRefusalKeepsMessagesQueuedUntilTheAccountIsFixed) {
    const struct {
        const char* name;
        const char* accounts;  // the sandbox's accounts until the fix
        const char* reason;
    } kCases[] = {
        {"credit", "kiwi:kiwi", "no_credit"},
        {"password", "kiwi:not-kiwi", "bad_login"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        ScratchDirectory state;
        ScratchDirectory scratch;
        auto sandbox = std::make_unique<Sandbox>(
            0, kSandboxArgs, EnvChanges{{"KALVEX_SANDBOX_ACCOUNTS", c.accounts}}, state.Path());
        const std::uint16_t port = sandbox->Port();
        const std::string inbox = sandbox->UiUrl() + "api/v1/";
        const json empty = {{"credit", 0}};
        if (std::string(c.name) == "credit") {
            ASSERT_EQ(Http("PUT", inbox + "accounts/kiwi/credit", empty.dump()).status, 200);
        }
        Relay relay(RelaySetup{scratch.Path(), port, sandbox->CaFile(), "", {}});
        ASSERT_TRUE(relay.Start()) << relay.Errors();
        std::vector<std::int64_t> ids;
        for (int i = 0; i < 6; ++i) {
            const HttpAnswer answer =
                relay.Post({{"to", {"60123470" + std::to_string(i)}}, {"text", "acct"}});
            ASSERT_EQ(answer.status, 202);
            ids.push_back(FirstId(answer));
        }
        const std::string paused =
            std::string("kalvex_smsd_sending_paused{reason=\"") + c.reason + "\"} 1";
        ASSERT_TRUE(WaitFor([&] { return Metrics(relay).find(paused) != std::string::npos; }))
            << relay.Errors();
        const HttpAnswer health = Http("GET", relay.Url("/healthz"));
        EXPECT_EQ(health.status, 503) << health.body;
        EXPECT_TRUE(health.Json()["error"].is_string()) << health.body;
        // Probes go on meanwhile (about a second apart at first): none makes
        // a message final.
        std::this_thread::sleep_for(milliseconds(2500));
        for (const std::int64_t id : ids) {
            EXPECT_EQ(relay.Message(id)["state"], "queued") << relay.Message(id).dump();
        }

        if (std::string(c.name) == "credit") {
            ASSERT_EQ(
                Http("PUT", inbox + "accounts/kiwi/credit", json{{"credit", 100}}.dump()).status,
                200);
        } else {
            sandbox.reset();
            sandbox = std::make_unique<Sandbox>(
                port, kSandboxArgs, EnvChanges{{"KALVEX_SANDBOX_ACCOUNTS", "kiwi:kiwi"}},
                state.Path());
        }
        for (const std::int64_t id : ids) {
            const json row = relay.WaitForState(id, {"accepted", "delivered"}, seconds(60));
            EXPECT_TRUE(row["state"] == "accepted" || row["state"] == "delivered") << row.dump();
        }
        EXPECT_EQ(InboxMessages(*sandbox).size(), ids.size());
        EXPECT_EQ(Http("GET", relay.Url("/healthz")).status, 200);
        EXPECT_NE(Metrics(relay).find(std::string("kalvex_smsd_sending_paused{reason=\"") +
                                      c.reason + "\"} 0"),
                  std::string::npos);
        EXPECT_EQ(relay.Stop(), 0);
        EXPECT_EQ(Count(relay.Errors(), "sending paused"), 1u) << relay.Errors();
        EXPECT_EQ(Count(relay.Errors(), "sending resumed"), 1u) << relay.Errors();
        EXPECT_EQ(Count(relay.Errors(), "-> refused"), 0u) << relay.Errors();
    }
}

// A message that ends without any delivery (unknown after an HTTP 500, or
// refused for its recipient) goes to the route's fallback recipient, once.
TEST(RelayOutcomesTest, FallbackGoesForUnknownAndRefusedMessages) {
    const std::string accepted =
        "<?xml version=\"1.0\" encoding=\"windows-1250\"?><response><id>0123456789ab</id>"
        "<send_at>20261225180000</send_at><recipient>420601234998</recipient>"
        "<price>1.25</price><credit>98.75</credit></response>";
    // "Neplatné číslo příjemce." in Windows-1250.
    const std::string badRecipient =
        "<?xml version=\"1.0\" encoding=\"windows-1250\"?><response><message>"
        "Neplatn\xE9 \xE8\xEDslo p\xF8\xEDjemce.</message></response>";
    const struct {
        const char* name;
        Reply first;
        const char* state;
    } kCases[] = {
        {"unknown", Reply::Http(500, "busy"), "unknown"},
        {"refused", Reply::Http(200, badRecipient), "refused"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        TlsPeer peer;
        peer.SetReplies({c.first, Reply::Http(200, accepted)});
        ScratchDirectory scratch;
        Relay relay(
            RelaySetup{scratch.Path(),
                       peer.Port(),
                       TestPki::Get().caFile,
                       "senders = 1\n[route pager]\nrecipients = 601234567\nfallback = 601234998\n"
                       "fallback_after = 1h\n",
                       {"--report-first-ms", "3600000"}});
        ASSERT_TRUE(relay.Start()) << relay.Errors();
        const HttpAnswer answer =
            Http("POST", relay.Url("/alertmanager/pager"), FiringNotification("DiskFull").dump());
        ASSERT_EQ(answer.status, 200) << answer.body;
        const json row = relay.WaitForState(FirstId(answer), {c.state});
        EXPECT_EQ(row["state"], c.state) << row.dump();
        ASSERT_TRUE(WaitFor([&] { return peer.Requests().size() >= 2; })) << relay.Errors();
        std::this_thread::sleep_for(milliseconds(1000));
        const std::vector<RecordedRequest> requests = peer.Requests();
        ASSERT_EQ(requests.size(), 2u);
        EXPECT_NE(requests[1].body.find("601234998"), std::string::npos) << requests[1].body;
        const json fallback = relay.Message(relay.Message(FirstId(answer))["fallback_id"]);
        EXPECT_EQ(fallback["state"], "accepted") << fallback.dump();
    }
}

// The process dies right after the commit that records a message as not
// delivered (a test hook stands for the crash): after the restart its
// fallback is there and sent once (or, when a sender had claimed it as the
// crash came, unknown and sent at most once).
TEST(RelayOutcomesTest, CrashRightAfterANotDeliveredReportStillSendsItsFallbackOnce) {
    ScratchDirectory scratch;
    Sandbox sandbox(0, kSandboxArgs);
    const std::string routes =
        "[route pager]\nrecipients = 600000002\nfallback = 601234998\nfallback_after = 1h\n";
    RelaySetup setup{scratch.Path(), sandbox.Port(), sandbox.CaFile(), routes, {}};
    setup.wrapper = {"/usr/bin/env", "KALVEX_SMSD_TEST_CRASH_AT=final-report"};
    Relay crashing(setup);
    ASSERT_TRUE(crashing.Start()) << crashing.Errors();
    const HttpAnswer answer =
        Http("POST", crashing.Url("/alertmanager/pager"), FiringNotification("NodeDown").dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
    // The hook ends the process once the report is recorded.
    ASSERT_TRUE(WaitFor([&] { return Http("GET", crashing.Url("/healthz")).status == 0; }))
        << crashing.Errors();
    crashing.Kill();
    EXPECT_NE(crashing.Errors().find("accepted -> not_delivered"), std::string::npos)
        << crashing.Errors();

    Relay restarted(RelaySetup{scratch.Path(), sandbox.Port(), sandbox.CaFile(), routes, {}});
    ASSERT_TRUE(restarted.Start()) << restarted.Errors();
    const json first = restarted.Message(FirstId(answer));
    EXPECT_EQ(first["state"], "not_delivered");
    ASSERT_TRUE(first["fallback_id"].is_number()) << first.dump();
    const json fallback = restarted.WaitForState(first["fallback_id"].get<std::int64_t>(),
                                                 {"accepted", "delivered", "unknown"});
    const std::size_t sent = InboxMessages(sandbox, "601234998").size();
    if (fallback["state"] == "unknown") {
        EXPECT_LE(sent, 1u);
    } else {
        EXPECT_TRUE(fallback["state"].is_string()) << fallback.dump();
        EXPECT_EQ(sent, 1u) << restarted.Errors();
    }
    EXPECT_EQ(restarted.Stop(), 0);
}

// SIGTERM while delivery reports are being asked, each answer held back two
// seconds: the stop waits for the queries under way, starts none, and ends
// well inside systemd's stop timeout.
TEST(RelayOutcomesTest, StopDuringAReportBatchEndsWithinOneExchange) {
    ScratchDirectory scratch;
    Sandbox sandbox(0, kSandboxArgs);
    Relay relay(RelaySetup{scratch.Path(), sandbox.Port(), sandbox.CaFile(), "", {}});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 24; ++i) {
        // Never delivered: its report is asked again and again.
        const HttpAnswer answer = relay.Post({{"to", {"600000001"}}, {"text", "r"}});
        ASSERT_EQ(answer.status, 202);
        ids.push_back(FirstId(answer));
    }
    for (const std::int64_t id : ids) {
        ASSERT_EQ(relay.WaitForState(id, {"accepted"})["state"], "accepted");
    }
    const std::string inbox = sandbox.UiUrl() + "api/v1/";
    const json slow = {{"kind", "slow"}, {"delay_ms", 2000}};
    ASSERT_EQ(Http("PUT", inbox + "faults", slow.dump()).status, 200);
    ASSERT_TRUE(WaitFor([&] {
        const json log = Http("GET", inbox + "requests?route=/apixml30/sender").Json();
        for (const json& entry : log["requests"]) {
            if (entry["fault"] == "slow") {
                return true;
            }
        }
        return false;
    }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(relay.Stop(), 0);
    const double elapsed =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // One held-back query is two seconds; a batch asked to its end is many.
    EXPECT_LT(elapsed, 7.0) << relay.Errors();
}

}  // namespace
}  // namespace kalvex::test
