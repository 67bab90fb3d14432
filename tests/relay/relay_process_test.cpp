// kalvex-smsd as a process against real peers: the sandbox (its inbox counts
// what reached the gateway) and the HTTPS test peer (any HTTP status). Each
// test checks what a client was told against what the gateway got.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "relay_harness.h"
#include "scratch_directory.h"
#include "tls_peer.h"

namespace kalvex::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A sandbox and a relay aimed at it.
class RelayOnSandbox {
  public:
    // Building the fixture launches the gateway side but leaves the relay idle: the shown tests
    // call Daemon().Start() themselves and assert on it, so a failed start prints the relay's log.
    // extraConfig and args go into the RelaySetup by position, so their order here has to match
    // that struct. sandboxArgs defaults to the shared set; the kill test replaces it.
    explicit RelayOnSandbox(std::string extraConfig = "", std::vector<std::string> args = {},
                            std::vector<std::string> sandboxArgs = kSandboxArgs)
        : sandbox_(0, std::move(sandboxArgs)),
          relay_(RelaySetup{scratch_.Path(), sandbox_.Port(), sandbox_.CaFile(),
                            std::move(extraConfig), std::move(args)}) {}

    Sandbox& Gateway() { return sandbox_; }
    Relay& Daemon() { return relay_; }
    // The path is glued on without a separator, so callers pass it without a leading slash
    // ("faults", "accounts/kiwi/credit"), and UiUrl() has to end in one.
    std::string Inbox(const std::string& path) const { return sandbox_.UiUrl() + "api/v1/" + path; }
    // A snapshot taken at the moment of the call, not a wait. Where a send may still be under way,
    // wait for the message's state first or put the call inside WaitFor, as the tests below do;
    // otherwise the count depends on timing.
    std::size_t InboxCount(const std::string& recipient = "") const {
        return InboxMessages(sandbox_, recipient).size();
    }
    const std::string& Dir() const { return scratch_.Path(); }

  private:
    // The order of these three members matters. C++ initialises members in declaration order, and
    // relay_ is built from the scratch path and from the sandbox's port and CA file, so both must
    // exist before it. Destruction runs the other way: the relay goes first, while its directory
    // and gateway are still there.
    ScratchDirectory scratch_;
    Sandbox sandbox_;
    Relay relay_;
};

TEST(RelayProcessTest, AcceptedMessageIsSentOnceAndItsDeliveryFollowed) {
    RelayOnSandbox running;
    ASSERT_TRUE(running.Daemon().Start()) << running.Daemon().Errors();
    EXPECT_EQ(Http("GET", running.Daemon().Url("/healthz")).status, 200);

    // One request with two recipients becomes two messages with an id each. The first number has a
    // country prefix and blanks, yet the inbox is asked for 601234567 below, so this also covers
    // the normalising of numbers.
    const HttpAnswer answer = running.Daemon().Post(
        {{"to", {"+420 601 234 567", "601234568"}}, {"text", "Ahoj sv\u011Bte"}});
    ASSERT_EQ(answer.status, 202) << answer.body;
    const json ids = answer.Json()["ids"];
    ASSERT_EQ(ids.size(), 2u);
    for (const json& id : ids) {
        // Waiting for both ids to be delivered settles what follows: the list by state, the inbox
        // counts and the final counter of 2 are read after the loop and would otherwise race with
        // the deliveries.
        const json row = running.Daemon().WaitForState(id.get<std::int64_t>(), {"delivered"});
        EXPECT_EQ(row["state"], "delivered") << row.dump();
        EXPECT_TRUE(row["gateway_id"].is_string());
        // Attempts are listed oldest first, so index 0 is what happened to the message first; the
        // expiry test reads the newest with back().
        EXPECT_EQ(row["attempts"][0]["kind"], "send");
    }
    EXPECT_EQ(running.InboxCount("601234567"), 1u);
    EXPECT_EQ(running.InboxCount("601234568"), 1u);
    EXPECT_EQ(InboxMessages(running.Gateway(), "601234567")[0]["text"], "Ahoj svete");

    const json delivered =
        Http("GET", running.Daemon().Url("/api/v1/messages?state=delivered")).Json();
    EXPECT_EQ(delivered["messages"].size(), 2u);
    const json byRecipient =
        Http("GET", running.Daemon().Url("/api/v1/messages?recipient=601234568")).Json();
    ASSERT_EQ(byRecipient["messages"].size(), 1u);

    // The one relay on its file: the host's name and a random id, its
    // lease held, its claims counted; its metrics name it.
    const json relays = Http("GET", running.Daemon().Url("/api/v1/relays")).Json()["relays"];
    ASSERT_EQ(relays.size(), 1u) << relays.dump();
    const std::string name = relays[0]["name"].get<std::string>();
    EXPECT_TRUE(std::regex_match(name, std::regex(R"([A-Za-z0-9_-]+-[0-9a-f]{6})"))) << name;
    EXPECT_EQ(relays[0]["self"], true);
    EXPECT_EQ(relays[0]["lease_held"], true);
    // A lower bound on purpose: the test fixes how many messages are sent, not how many claims the
    // relay needs to pick them up.
    EXPECT_GE(relays[0]["claims"].get<int>(), 1);
    EXPECT_TRUE(relays[0]["heartbeat"].is_string());

    const HttpAnswer metrics = Http("GET", running.Daemon().Url("/metrics"));
    EXPECT_NE(metrics.body.find("kalvex_smsd_relay_info{relay=\"" + name + "\"} 1"),
              std::string::npos)
        << metrics.body;
    EXPECT_NE(metrics.body.find("kalvex_smsd_lease_held 1"), std::string::npos);
    // The counter goes by message, not by request: one POST with two recipients gives 2 here, and
    // 2 again in the final states below.
    EXPECT_NE(metrics.body.find("kalvex_smsd_sent_total{outcome=\"accepted\"} 2"),
              std::string::npos)
        << metrics.body;
    EXPECT_NE(metrics.body.find("kalvex_smsd_final_total{state=\"delivered\"} 2"),
              std::string::npos);
    // The live text as Prometheus's own checker reads it.
    {
        const std::string file = running.Dir() + "/metrics.txt";
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the shell below opens it. A named stream still open at that point could
        // hand the checker a cut-off text.
        std::ofstream(file) << metrics.body;
        // The checker reads the metrics from standard input, hence a shell for the redirection.
        // Its complaints may come on either stream, so both are printed when the exit status is
        // not 0.
        const Finished check = RunProgram(
            {"/bin/sh", "-c", std::string(KALVEX_PROMTOOL_PATH) + " check metrics < " + file});
        EXPECT_EQ(check.exitStatus, 0) << check.out << check.err;
    }
    // Stopped before the log is read, so that the log is complete and the relay has also shown
    // that it ends with status 0.
    EXPECT_EQ(running.Daemon().Stop(), 0);
    const std::string log = running.Daemon().Errors();
    EXPECT_NE(log.find("sending -> accepted"), std::string::npos) << log;
    EXPECT_EQ(log.find("kiwi\n"), std::string::npos);
}

TEST(RelayProcessTest, RequestsThatCannotBeUsedAreAnswered400NamingTheField) {
    RelayOnSandbox running;
    ASSERT_TRUE(running.Daemon().Start()) << running.Daemon().Errors();
    const struct {
        const char* body;
        const char* field;
    } kCases[] = {
        {"not json", "body"},
        {"[1]", "body"},
        {R"({"text": "x"})", "to"},
        {R"({"to": [], "text": "x"})", "to"},
        {R"({"to": ["601 234 567", "call me"], "text": "x"})", "to"},
        {R"({"to": [601234567], "text": "x"})", "to"},
        {R"({"to": "601234567"})", "text"},
        {R"({"to": "601234567", "text": "   "})", "text"},
        {R"({"to": "601234567", "text": 5})", "text"},
        {R"({"to": "601234567", "text": "a\u0000b"})", "text"},
        {R"({"to": "601234567", "text": "x", "expires_in": 0})", "expires_in"},
        {R"({"to": "601234567", "text": "x", "expires_in": 1.5})", "expires_in"},
        {R"({"to": "601234567", "text": "x", "key": ""})", "key"},
        {R"({"to": "601234567", "text": "x", "colour": "red"})", "colour"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.body);
        const HttpAnswer answer = Http("POST", running.Daemon().Url("/api/v1/messages"), c.body);
        EXPECT_EQ(answer.status, 400);
        const json error = answer.Json();
        // An assertion that ends the test, because the lookups below index into the answer as an
        // object; on another JSON type they would throw instead of reporting which body was at
        // fault.
        ASSERT_TRUE(error.is_object()) << answer.body;
        EXPECT_TRUE(error["error"].is_string());
        if (std::string(c.field) != "body") {
            EXPECT_TRUE(error["fields"][c.field].is_string()) << answer.body;
        } else {
            EXPECT_TRUE(error["fields"]["body"].is_string()) << answer.body;
        }
    }
    // A text that is not UTF-8 is not even JSON.
    EXPECT_EQ(Http("POST", running.Daemon().Url("/api/v1/messages"),
                   "{\"to\": \"601234567\", \"text\": \"\xE8\"}")
                  .status,
              400);
    // A body must say it is JSON; parameters and the case of the type do not matter.
    const std::string good = R"({"to": "601234567", "text": "typed"})";
    // The body is valid, so a 415 can come only from the type. This test sets up no route, and
    // /alertmanager/any still answers 415 rather than 404: the type is judged before the route's
    // name.
    for (const char* type : {"Content-Type: text/plain",
                             "Content-Type:", "Content-Type: application/x-www-form-urlencoded"}) {
        SCOPED_TRACE(type);
        for (const char* path : {"/api/v1/messages", "/alertmanager/any"}) {
            const HttpAnswer answer = Http("POST", running.Daemon().Url(path), good, {type});
            EXPECT_EQ(answer.status, 415) << path;
            EXPECT_TRUE(answer.Json()["error"].is_string()) << answer.body;
        }
    }
    EXPECT_EQ(Http("POST", running.Daemon().Url("/api/v1/messages"), good,
                   {"Content-Type: Application/JSON; charset=utf-8"})
                  .status,
              202);
    EXPECT_EQ(Http("GET", running.Daemon().Url("/api/v1/messages/999")).status, 404);
    EXPECT_EQ(Http("GET", running.Daemon().Url("/api/v1/messages?state=lost")).status, 400);
    // Exactly one row, the "typed" message answered 202 above. This is the proof that none of the
    // refused requests left anything in the queue, which their status codes alone would not show.
    EXPECT_EQ(Http("GET", running.Daemon().Url("/api/v1/messages")).Json()["messages"].size(), 1u);
}

TEST(RelayProcessTest, RepeatedKeyGetsTheFirstAnswerAndNoSecondMessageAcrossARestart) {
    RelayOnSandbox running;
    ASSERT_TRUE(running.Daemon().Start()) << running.Daemon().Errors();
    const json message = {{"to", {"601234567"}}, {"text", "Backup failed"}};
    // The key comes in a header here and as a field of the body further down; both name the same
    // request. The answer to this first call is the reference for the ids compared later.
    const HttpAnswer first = running.Daemon().Post(message, {"Idempotency-Key: nightly-42"});
    ASSERT_EQ(first.status, 202) << first.body;
    const HttpAnswer again = running.Daemon().Post(message, {"Idempotency-Key: nightly-42"});
    EXPECT_EQ(again.status, 202);
    EXPECT_EQ(again.Json()["ids"], first.Json()["ids"]);
    // The status and ids of a repeat equal those of the first answer, so this header is what tells
    // a client that nothing new was queued.
    EXPECT_TRUE(again.HasHeader("Idempotent-Replayed: true"));
    // The same key as a field is the same key.
    json withField = message;
    withField["key"] = "nightly-42";
    EXPECT_EQ(running.Daemon().Post(withField).Json()["ids"], first.Json()["ids"]);
    // A header and a field that differ are refused.
    EXPECT_EQ(running.Daemon().Post(withField, {"Idempotency-Key: other"}).status, 400);

    // Delivered before the stop, so nothing is left to send across the restart, and a second
    // message after it could come only from a key that was forgotten.
    running.Daemon().WaitForState(FirstId(first), {"delivered"});
    ASSERT_EQ(running.Daemon().Stop(), 0);
    ASSERT_TRUE(running.Daemon().Start()) << running.Daemon().Errors();
    // The process that gave the first answer is gone, so the key and its ids must have been read
    // back from the queue file.
    EXPECT_EQ(running.Daemon().Post(message, {"Idempotency-Key: nightly-42"}).Json()["ids"],
              first.Json()["ids"]);
    // Same recipient and same text under a new key is a new message: repeats are recognised by
    // key, not by content. Of the posts in this test five are answered 202, four with nightly-42
    // and one with nightly-43, which makes the 2 messages counted at the end.
    const HttpAnswer other = running.Daemon().Post(message, {"Idempotency-Key: nightly-43"});
    running.Daemon().WaitForState(FirstId(other), {"delivered"});
    EXPECT_EQ(running.InboxCount("601234567"), 2u);
}

// A key is one request: the same key with another body (recipients, text,
// expiry) is 422 and queues nothing, also when the requests come at once;
// of a burst of one key with different texts exactly one is queued and sent.
TEST(RelayProcessTest, KeyWithAnotherBodyIs422AndQueuesNothingAlsoWhenConcurrent) {
    RelayOnSandbox running;
    ASSERT_TRUE(running.Daemon().Start()) << running.Daemon().Errors();
    const json message = {{"to", {"601234567"}}, {"text", "Backup failed"}};
    const HttpAnswer first = running.Daemon().Post(message, {"Idempotency-Key: job-7"});
    ASSERT_EQ(first.status, 202) << first.body;
    json otherText = message;
    otherText["text"] = "Backup finished";
    json otherRecipient = message;
    otherRecipient["to"] = {"601234568"};
    json otherExpiry = message;
    otherExpiry["expires_in"] = 60;
    // Each variant differs from the first request in one part only, so a comparison that left out
    // the text, the recipients or the expiry would let exactly one of them through.
    for (const json& other : {otherText, otherRecipient, otherExpiry}) {
        const HttpAnswer answer = running.Daemon().Post(other, {"Idempotency-Key: job-7"});
        EXPECT_EQ(answer.status, 422) << other.dump() << " " << answer.body;
        EXPECT_TRUE(answer.Json()["error"].is_string()) << answer.body;
        EXPECT_FALSE(answer.Json().contains("ids")) << answer.body;
    }
    // The same body as read (blanks around a recipient, the default expiry given) is a repeat.
    json same = message;
    same["to"] = {" 601234567 "};
    // 24 * 3600 is 86400 seconds, the default when no expiry is given. Key comparison therefore
    // works on the values after parsing and defaults, not on the bytes of the body. If the default
    // changes, this number has to change with it.
    same["expires_in"] = 24 * 3600;
    const HttpAnswer repeat = running.Daemon().Post(same, {"Idempotency-Key: job-7"});
    EXPECT_EQ(repeat.status, 202) << repeat.body;
    EXPECT_EQ(repeat.Json()["ids"], first.Json()["ids"]);

    constexpr int kClients = 24;
    std::atomic<int> ready{0};
    // Sized in full before the threads start. Each client writes only its own slot and the vector
    // never grows meanwhile, so no lock is needed; the slots are read after the joins.
    std::vector<HttpAnswer> answers(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&, i] {
            // A starting gate: each thread reports in and spins until all 24 have, so the requests
            // leave close together. Without it the early threads could be answered before the last
            // one exists, and the test would exercise repeats in sequence instead of a race.
            ++ready;
            while (ready < kClients) {
                std::this_thread::yield();
            }
            answers[i] = running.Daemon().Post(
                {{"to", {"601234599"}}, {"text", "burst " + std::to_string(i)}},
                {"Idempotency-Key: burst"});
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    std::vector<int> queued;
    int conflicts = 0;
    for (int i = 0; i < kClients; ++i) {
        if (answers[i].status == 202) {
            queued.push_back(i);
        } else {
            // With one shared key and 24 different texts there are two legal answers, 202 for the
            // winner and 422 for the others. A 500 or a refused connection fails here instead of
            // passing as a conflict.
            EXPECT_EQ(answers[i].status, 422) << answers[i].body;
            ++conflicts;
        }
    }
    // Has to stop the test when it fails, since queued[0] is used right below. No winner would
    // mean a lost message, two winners two messages under one key.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(conflicts, kClients - 1);
    const std::int64_t id = FirstId(answers[queued[0]]);
    EXPECT_TRUE(running.Daemon().WaitForState(id, {"accepted", "delivered"})["state"].is_string());
    // Waits for at least one rather than exactly one, so that a duplicate ends the wait at once
    // and is reported by the size check below with the inbox printed, not as a bare timeout.
    ASSERT_TRUE(WaitFor([&] { return running.InboxCount("601234599") >= 1; }));
    const json inbox = InboxMessages(running.Gateway(), "601234599");
    ASSERT_EQ(inbox.size(), 1u) << inbox.dump();
    // Ties the message to the client that was told 202: had the relay kept one client's text and
    // answered another, the counts would still be right and only this comparison would fail.
    EXPECT_EQ(inbox[0]["text"], "burst " + std::to_string(queued[0]));
    EXPECT_EQ(Http("GET", running.Daemon().Url("/api/v1/messages?recipient=601234599"))
                  .Json()["messages"]
                  .size(),
              1u);
}

// The same notification within the route's retry window is Alertmanager's
// retry or a cluster peer's copy: one SMS for all of them. After the window
// it is a reminder of a still-firing alert, and is sent.
TEST(RelayProcessTest, SameNotificationWithinTheWindowIsOneSmsAndAReminderAfterItIsSent) {
    // Two routes that differ in their window and their recipient. The long window cannot run out
    // during the test, the short one can be waited out, and separate recipients keep the two inbox
    // counts apart.
    RelayOnSandbox running(
        "[route peers]\nrecipients = 601234501\nretry_window = 1h\n"
        "[route reminded]\nrecipients = 601234502\nretry_window = 1s\n");
    ASSERT_TRUE(running.Daemon().Start()) << running.Daemon().Errors();
    // Serialised once and posted unchanged each time, so the copies are the same to the byte. The
    // threads below share the string and only read it.
    const std::string notification = FiringNotification("NodeDown").dump();

    // Three peers of a cluster at once, then a retry.
    std::vector<HttpAnswer> answers(4);
    {
        // Three of the four answers come from threads that each fill their own slot; the inner
        // block ends after the joins, so the fourth request is surely later than the others and
        // plays the retry.
        std::vector<std::thread> peers;
        for (int i = 0; i < 3; ++i) {
            peers.emplace_back([&, i] {
                answers[i] =
                    Http("POST", running.Daemon().Url("/alertmanager/peers"), notification);
            });
        }
        for (std::thread& peer : peers) {
            peer.join();
        }
    }
    answers[3] = Http("POST", running.Daemon().Url("/alertmanager/peers"), notification);
    for (const HttpAnswer& answer : answers) {
        EXPECT_EQ(answer.status, 200) << answer.body;
        EXPECT_EQ(answer.Json()["ids"], answers[0].Json()["ids"]) << answer.body;
    }

    const HttpAnswer first =
        Http("POST", running.Daemon().Url("/alertmanager/reminded"), notification);
    ASSERT_EQ(first.status, 200) << first.body;
    // Alertmanager's repeat_interval passes (here the window of 1 s).
    std::this_thread::sleep_for(milliseconds(1100));
    const HttpAnswer reminder =
        Http("POST", running.Daemon().Url("/alertmanager/reminded"), notification);
    ASSERT_EQ(reminder.status, 200) << reminder.body;
    // The body is the same as before and only time has passed, so different ids show that the
    // window ended. The sleep of 1100 ms is just over the 1 s window; a longer retry_window for
    // this route needs a longer sleep.
    EXPECT_NE(reminder.Json()["ids"], first.Json()["ids"]);

    // Three waits cover all six requests: the four to the first route share the ids of answers[0].
    // Once these messages are accepted the inbox must hold 1 for the first recipient and 2 for the
    // second.
    for (const HttpAnswer* answer :
         std::vector<const HttpAnswer*>{&answers[0], &first, &reminder}) {
        EXPECT_TRUE(running.Daemon()
                        .WaitForState(FirstId(*answer), {"accepted", "delivered"})["state"]
                        .is_string());
    }
    EXPECT_EQ(running.InboxCount("601234501"), 1u);
    EXPECT_EQ(running.InboxCount("601234502"), 2u);
}

// Each fault of the sandbox, once, on the first send: the state the outcome
// table gives it, and how many messages the gateway then holds.
TEST(RelayProcessTest, EachFaultKindEndsInTheStateOfTheOutcomeTable) {
    RelayOnSandbox running;
    ASSERT_TRUE(running.Daemon().Start()) << running.Daemon().Errors();
    // For each fault the table gives the final state, the messages the gateway ends up with, and
    // the sends the relay may make. The unknown rows have 1 send: when it cannot be told whether
    // the gateway took the message, another send could deliver it twice. A clear refusal is
    // different, so there a second send follows.
    const struct {
        const char* kind;
        const char* state;
        std::size_t inInbox;
        std::size_t sends;
    } kFaults[] = {
        {"http_500", "unknown", 0, 1},
        {"drop", "unknown", 0, 1},
        {"reset", "unknown", 0, 1},
        {"stall", "unknown", 0, 1},
        {"garbage", "unknown", 0, 1},
        {"slow", "delivered", 1, 1},
        // "Nedostatečný kredit.": nothing was sent; the probe after it goes.
        {"refuse", "delivered", 1, 2},
    };
    int n = 0;
    for (const auto& fault : kFaults) {
        SCOPED_TRACE(fault.kind);
        // A recipient of its own for each fault, 601234500, 601234501 and so on, so that every
        // inbox count starts from zero. A single digit is appended, so an eleventh row would
        // produce a number one digit too long.
        const std::string recipient = "60123450" + std::to_string(n++);
        const json rule = {{"kind", fault.kind}, {"count", 1}, {"delay_ms", 200}};
        // Set before the message is posted, since the fault has to be in place for the first send.
        // It applies once, which is why the second send after "refuse" gets through.
        ASSERT_EQ(Http("PUT", running.Inbox("faults"), rule.dump()).status, 200);
        const HttpAnswer answer = running.Daemon().Post({{"to", {recipient}}, {"text", "x"}});
        ASSERT_EQ(answer.status, 202);
        const json row = running.Daemon().WaitForState(FirstId(answer), {fault.state}, seconds(20));
        EXPECT_EQ(row["state"], fault.state) << row.dump();
        std::size_t sends = 0;
        // The attempts of a row are not all sends; other kinds, such as the expiry, are recorded
        // in the same list. Counting by kind keeps the number equal to what went out to the
        // gateway.
        for (const json& attempt : row["attempts"]) {
            sends += attempt["kind"] == "send" ? 1 : 0;
        }
        EXPECT_EQ(sends, fault.sends) << row.dump();
        EXPECT_EQ(running.InboxCount(recipient), fault.inInbox);
    }
    const std::string metrics = Http("GET", running.Daemon().Url("/metrics")).body;
    // 5 is the number of unknown rows in the table: http_500, drop, reset, stall and garbage.
    // Adding a fault that ends unknown changes this number too.
    EXPECT_NE(metrics.find("kalvex_smsd_sent_total{outcome=\"unknown\"} 5"), std::string::npos)
        << metrics;
}

// HTTP statuses, from a peer that answers each send with a status first and
// then accepts: those that say nothing was processed are tried again,
// any other leaves the message unknown after one try.
TEST(RelayProcessTest, HttpStatusesAreSentAgainOnlyWhenTheySayNothingWasProcessed) {
    // A complete acceptance as the gateway would write it. The declared encoding does not matter
    // for this text, which is plain ASCII throughout.
    const std::string accepted =
        "<?xml version=\"1.0\" encoding=\"windows-1250\"?><response><id>0123456789ab</id>"
        "<send_at>20261225180000</send_at><recipient>420601234567</recipient>"
        "<price>1.25</price><credit>98.75</credit></response>";
    const struct {
        int status;
        const char* state;
        std::size_t sends;
    } kStatuses[] = {
        {503, "accepted", 2}, {429, "accepted", 2}, {408, "accepted", 2},
        {500, "unknown", 1},  {502, "unknown", 1},  {404, "unknown", 1},
    };
    for (const auto& c : kStatuses) {
        SCOPED_TRACE(c.status);
        TlsPeer peer;
        // Replies are used up in order. A message sent again meets the acceptance, so a wrong
        // retry after 500, 502 or 404 would show twice, as a second request and as "accepted"
        // instead of "unknown". Peer and relay are new for each status, so the request count
        // starts at zero.
        peer.SetReplies({Reply::Http(c.status, "busy"), Reply::Http(200, accepted)});
        ScratchDirectory scratch;
        // No report query is due within the test: only sends reach the peer.
        Relay relay(RelaySetup{scratch.Path(),
                               peer.Port(),
                               TestPki::Get().caFile,
                               "senders = 1\n",
                               {"--report-first-ms", "3600000"}});
        ASSERT_TRUE(relay.Start()) << relay.Errors();
        const HttpAnswer answer = relay.Post({{"to", {"601234567"}}, {"text", "x"}});
        ASSERT_EQ(answer.status, 202);
        const json row = relay.WaitForState(FirstId(answer), {c.state}, seconds(20));
        EXPECT_EQ(row["state"], c.state) << row.dump();
        // Long enough for a wrong retry (back-off 200 ms to 1 s) to show.
        std::this_thread::sleep_for(milliseconds(1500));
        // Counted at the peer, not taken from the relay's own record: this is the number of
        // requests that really arrived, 2 when the status allowed another try and 1 when it did
        // not.
        EXPECT_EQ(peer.Requests().size(), c.sends);
        // Read a second time after the pause, since the state seen before it could still have been
        // changed by a late retry.
        EXPECT_EQ(relay.Message(FirstId(answer))["state"], c.state);
    }
}

// A gateway down long enough for each message's back-off to grow: once it
// is back, every waiting message goes once, and at once, not each on its
// own back-off.
TEST(RelayProcessTest, GatewayDownForAWhileThenEveryQueuedMessageIsSentOnceAndAtOnce) {
    ScratchDirectory state;
    // Yields the port and CA file of a gateway that has run and is stopped again. Its state
    // directory is used once more for the Sandbox started below, so the relay, configured now,
    // finds the same port and a certificate it can check against the same CA.
    const auto [port, caFile] = StopAfterStart(state.Path());
    ScratchDirectory scratch;
    // The raised maximum lets the waits keep growing. With a low cap the messages would come round
    // soon on their own, and the time limit at the end could not tell that apart from a release by
    // the returning gateway.
    Relay relay(
        RelaySetup{scratch.Path(), port, caFile, "senders = 2\n", {"--retry-max-ms", "60000"}});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 6; ++i) {
        const HttpAnswer answer = relay.Post(
            {{"to", {"60123460" + std::to_string(i)}}, {"text", "down " + std::to_string(i)}});
        ASSERT_EQ(answer.status, 202);
        ids.push_back(FirstId(answer));
    }
    // Each is tried 5 times and found not sent (nothing listens; waits of
    // 0.1-0.2, 0.2-0.4, ... s): the next wait is 3.2 to 6.4 s.
    ASSERT_TRUE(WaitFor([&] {
        for (const std::int64_t id : ids) {
            const json row = relay.Message(id);
            // A message must still be queued, not just have five attempts: a refused connection
            // proves that nothing was sent, so it may not end as unknown. One message short of
            // this keeps the wait going for all six.
            if (row["state"] != "queued" || row["attempts"].size() < 5) {
                return false;
            }
        }
        return true;
    }));
    Sandbox back(port, kSandboxArgs, {}, state.Path());
    // The clock starts once, before the new message is posted, and is read after the last of the
    // seven is accepted. The limit of 2.5 s therefore covers the whole release, not one message.
    const auto start = std::chrono::steady_clock::now();
    // Something new goes out first and finds the gateway back.
    const HttpAnswer fresh = relay.Post({{"to", {"601234899"}}, {"text", "fresh"}});
    EXPECT_TRUE(relay.WaitForState(FirstId(fresh), {"accepted", "delivered"})["state"].is_string());
    for (const std::int64_t id : ids) {
        EXPECT_TRUE(relay.WaitForState(id, {"accepted", "delivered"})["state"].is_string());
    }
    const double spread =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(spread, 2.5) << "what waited went on its own back-off";
    for (int i = 0; i < 6; ++i) {
        // Equal to 1, so both a message lost during the outage and one sent twice on the way back
        // would fail, with the index naming which.
        EXPECT_EQ(InboxMessages(back, "60123460" + std::to_string(i)).size(), 1u) << i;
    }
}

// Below min_credit one message goes as a probe of the credit, at a growing
// interval of at most a minute; a top-up releases the rest at the next probe.
TEST(RelayProcessTest, CreditBelowMinCreditHoldsSendingUntilATopUp) {
    // 100.00 credit, 1.25 a message: after the first send 98.75 is below the floor.
    RelayOnSandbox running("min_credit = 99\n");
    ASSERT_TRUE(running.Daemon().Start()) << running.Daemon().Errors();
    const HttpAnswer first = running.Daemon().Post({{"to", {"601234567"}}, {"text", "one"}});
    running.Daemon().WaitForState(FirstId(first), {"accepted", "delivered"});
    // The hold begins when the relay has learnt the credit from the first send. Posting the other
    // four before the metric shows it could let some of them go out as ordinary sends and spoil
    // the counts below.
    ASSERT_TRUE(WaitFor([&] {
        return Http("GET", running.Daemon().Url("/metrics"))
                   .body.find("kalvex_smsd_held_by_credit 1") != std::string::npos;
    }));
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 4; ++i) {
        const HttpAnswer answer = running.Daemon().Post({{"to", {"601234567"}}, {"text", "more"}});
        ASSERT_EQ(answer.status, 202);
        ids.push_back(FirstId(answer));
    }
    // A second after the hold one goes as a probe; the next probe is two
    // seconds after that one.
    ASSERT_TRUE(WaitFor([&] { return running.InboxCount("601234567") == 2; }));
    int queued = 0;
    for (const std::int64_t id : ids) {
        queued += running.Daemon().Message(id)["state"] == "queued" ? 1 : 0;
    }
    // Four were posted and one went as the probe, which leaves three. The probe is a real message
    // from the queue, not an extra one, so the total at the end is 1 + 4 = 5.
    EXPECT_EQ(queued, 3);
    // Being held by credit counts as unhealthy, so monitoring sees it through the health check
    // although the relay runs and still answers 202 to new messages.
    EXPECT_EQ(Http("GET", running.Daemon().Url("/healthz")).status, 503);
    ASSERT_EQ(
        Http("PUT", running.Inbox("accounts/kiwi/credit"), json{{"credit", 1000}}.dump()).status,
        200);
    for (const std::int64_t id : ids) {
        // A longer limit than elsewhere, because the top-up is not announced to the relay: it is
        // noticed at the next probe, and the interval between probes has grown by then.
        EXPECT_TRUE(running.Daemon()
                        .WaitForState(id, {"accepted", "delivered"}, seconds(20))["state"]
                        .is_string());
    }
    EXPECT_EQ(running.InboxCount("601234567"), 5u);
    EXPECT_NE(
        Http("GET", running.Daemon().Url("/metrics")).body.find("kalvex_smsd_held_by_credit 0"),
        std::string::npos);
    EXPECT_EQ(running.Daemon().Stop(), 0);
    EXPECT_NE(running.Daemon().Errors().find("below min_credit"), std::string::npos)
        << running.Daemon().Errors();
    EXPECT_NE(running.Daemon().Errors().find("sending resumed"), std::string::npos);
}

TEST(RelayProcessTest, MessageNotSentBeforeItsExpiryIsExpiredAndNeverSent) {
    ScratchDirectory scratch;
    // Nothing listens on this port, so each send fails before anything can leave, and the message
    // is still queued when its one second is over.
    Relay relay(RelaySetup{scratch.Path(), UnusedPort(), TestPki::Get().caFile, "", {}});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    const HttpAnswer answer =
        relay.Post({{"to", {"601234567"}}, {"text", "late"}, {"expires_in", 1}});
    ASSERT_EQ(answer.status, 202);
    const json row = relay.WaitForState(FirstId(answer), {"expired"}, seconds(10));
    EXPECT_EQ(row["state"], "expired") << row.dump();
    // The expiry is written as an entry of its own after the failed sends, so the newest attempt
    // says why the message ended.
    EXPECT_EQ(row["attempts"].back()["kind"], "expire");
    EXPECT_NE(Http("GET", relay.Url("/metrics"))
                  .body.find("kalvex_smsd_final_total{state=\"expired\"} 1"),
              std::string::npos);
    ASSERT_EQ(relay.Stop(), 0);
    EXPECT_NE(relay.Errors().find(" queued -> expired: past its expiry"), std::string::npos)
        << relay.Errors();
}

TEST(RelayProcessTest, AlertRepeatIsQueuedOnceAndItsUndeliveredMessageGoesToTheFallbackOnce) {
    // The route's one recipient is 600000001, whose message stays at "accepted" in this test and
    // is never reported delivered. After fallback_after, 1 s here, a copy goes to the fallback
    // number.
    RelayOnSandbox running(
        "[route pager]\nrecipients = 600000001\nfallback = 601234999\nfallback_after = 1s\n");
    ASSERT_TRUE(running.Daemon().Start()) << running.Daemon().Errors();
    // The extra pair of braces around the alert is needed: it makes "alerts" an array holding one
    // object. With one level fewer, nlohmann's list rules would read the pairs as the object
    // itself.
    const json notification = {{"version", "4"},
                               {"status", "firing"},
                               {"receiver", "sms"},
                               {"groupKey", "{}:{a=\"1\"}"},
                               {"groupLabels", {{"alertname", "NodeDown"}}},
                               {"commonLabels", {{"alertname", "NodeDown"}}},
                               {"commonAnnotations", json::object()},
                               {"externalURL", "http://am"},
                               {"alerts",
                                {{{"status", "firing"},
                                  {"labels", {{"alertname", "NodeDown"}}},
                                  {"annotations", json::object()},
                                  {"startsAt", "2026-12-25T18:00:00Z"},
                                  {"endsAt", "0001-01-01T00:00:00Z"},
                                  {"generatorURL", ""},
                                  {"fingerprint", "aa"}}}}};
    const HttpAnswer answer =
        Http("POST", running.Daemon().Url("/alertmanager/pager"), notification.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
    // Alertmanager's repeat of the same notification queues nothing new.
    const HttpAnswer repeat =
        Http("POST", running.Daemon().Url("/alertmanager/pager"), notification.dump());
    EXPECT_EQ(repeat.status, 200);
    EXPECT_EQ(repeat.Json()["ids"], answer.Json()["ids"]);
    EXPECT_EQ(
        Http("POST", running.Daemon().Url("/alertmanager/nowhere"), notification.dump()).status,
        404);
    // An empty object is valid JSON but no notification, so it is refused with 400, while a good
    // notification for an unconfigured route gets 404.
    EXPECT_EQ(Http("POST", running.Daemon().Url("/alertmanager/pager"), "{}").status, 400);
    ASSERT_TRUE(WaitFor([&] { return running.InboxCount("601234999") == 1; }));
    const json first = running.Daemon().Message(FirstId(answer));
    // Still "accepted" after the fallback went out: the original keeps its own state, and the two
    // rows point at each other through fallback_id and fallback_of.
    EXPECT_EQ(first["state"], "accepted");
    ASSERT_TRUE(first["fallback_id"].is_number());
    EXPECT_EQ(running.Daemon().Message(first["fallback_id"])["fallback_of"], FirstId(answer));
    // Longer than the 1 s of fallback_after, so a second fallback for the same message, or one for
    // the fallback itself, would have time to appear.
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(running.InboxCount("601234999"), 1u);
}

// A NUL character in a label (JSON allows it) is dropped from the text: no
// SMS carries it, and refusing the notification would lose the alert.
TEST(RelayProcessTest, NulInAnAlertsLabelIsDroppedNotTheAlert) {
    RelayOnSandbox running("[route ops]\nrecipients = 601234567\n");
    ASSERT_TRUE(running.Daemon().Start()) << running.Daemon().Errors();
    json notification = FiringNotification("DiskFull");
    // The explicit length of 6 is needed: built from the pointer alone, the string would end at
    // the NUL and hold just "db". The characters are d, b, NUL, o, n, e, so dropping the NUL
    // leaves the "dbone" looked for below.
    notification["alerts"][0]["labels"]["instance"] = std::string("db\0one", 6);
    const HttpAnswer answer =
        Http("POST", running.Daemon().Url("/alertmanager/ops"), notification.dump());
    ASSERT_EQ(answer.status, 200) << answer.body;
    const json sent = running.Daemon().WaitForState(FirstId(answer), {"accepted", "delivered"});
    const std::string text = sent["text"].get<std::string>();
    EXPECT_EQ(text.find('\0'), std::string::npos);
    EXPECT_NE(text.find("dbone"), std::string::npos) << text;
}

// Over the route's rate, notifications for one recipient wait and then go
// as one merged message when the bucket allows the next.
TEST(RelayProcessTest, NotificationsOverTheRateAreHeldAndSentAsOneMergedMessage) {
    // One message is allowed at once and the next about 5 s later. The first notification uses
    // that up and the three after it have to wait, provided all four are posted within those
    // seconds.
    RelayOnSandbox running("[route ops]\nrecipients = 601234567\nrate = 1 per 5s\n");
    ASSERT_TRUE(running.Daemon().Start()) << running.Daemon().Errors();
    std::vector<std::int64_t> ids;
    // Different alert names keep the four apart. With equal names they would count as repeats of
    // one notification, and nothing would be left to hold and merge.
    for (const char* name : {"DiskFull", "NodeDown", "LoadHigh", "SwapFull"}) {
        const json notification = FiringNotification(name);
        const HttpAnswer answer =
            Http("POST", running.Daemon().Url("/alertmanager/ops"), notification.dump());
        ASSERT_EQ(answer.status, 200) << answer.body;
        ids.push_back(FirstId(answer));
    }
    // Held notifications keep their own ids and reach "accepted" too, when the merged message is
    // taken by the gateway. A client that follows its id need not know about the merge.
    for (const std::int64_t id : ids) {
        EXPECT_TRUE(
            running.Daemon().WaitForState(id, {"accepted", "delivered"})["state"].is_string());
    }
    const json inbox = InboxMessages(running.Gateway(), "601234567");
    ASSERT_EQ(inbox.size(), 2u) << inbox.dump();
    const std::string merged = inbox[0]["text"];  // newest first
    EXPECT_EQ(merged.rfind("+3 held: ", 0), 0u) << merged;
    EXPECT_NE(merged.find("NodeDown db1"), std::string::npos) << merged;
    EXPECT_NE(merged.find("SwapFull db1"), std::string::npos) << merged;
    // The same gateway id on the second and the fourth notification shows that both rows were
    // carried by one SMS.
    EXPECT_EQ(running.Daemon().Message(ids[3])["gateway_id"],
              running.Daemon().Message(ids[1])["gateway_id"]);
    // Three held notifications went out as one message, so two were folded into another: 3 - 1 =
    // 2.
    EXPECT_NE(Http("GET", running.Daemon().Url("/metrics")).body.find("kalvex_smsd_merged_total 2"),
              std::string::npos);
}

// kill -9 at random moments while clients post a bounded stream, restarted
// each time: every message answered 202 ends sent exactly once or unknown
// (never twice), counted in the gateway's inbox by its text.
TEST(RelayProcessTest, KillNineAtRandomMomentsNeverSendsTwiceNorLosesAnAcceptedMessage) {
    constexpr int kMessages = 240;
    // The raised credit is needed: at 1.25 a message the 240 would cost 300.00, while the 100.00
    // of the credit test lasts for 80. Running out midway would leave messages queued for a reason
    // that has nothing to do with the kills.
    RelayOnSandbox running("", {}, {"--delivery-delay-ms", "300", "--quiet", "--credit", "100000"});
    ASSERT_TRUE(running.Daemon().Start()) << running.Daemon().Errors();
    // Seeded afresh on each run, so the kills fall at different points and a failure may not show
    // again at the next run.
    std::mt19937 random(std::random_device{}());
    std::map<std::string, std::int64_t> accepted;  // text -> id
    int next = 0;
    for (int round = 0; round < 4; ++round) {
        std::atomic<bool> stop{false};
        std::mutex mutex;
        std::vector<std::thread> clients;
        for (int c = 0; c < 3; ++c) {
            clients.emplace_back([&, round] {
                while (!stop) {
                    std::string text;
                    {
                        std::lock_guard<std::mutex> lock(mutex);
                        // The stream is let out in quarters: the limits for the four rounds are
                        // 60, 120, 180 and 240. A fast first round thus cannot use up the messages
                        // and leave the later kills without traffic.
                        if (next >= kMessages * (round + 1) / 4) {
                            return;
                        }
                        text = "stream " + std::to_string(next++);
                    }
                    // Sent outside the lock, so that up to three requests are under way when the
                    // kill comes. The lock covers only the shared counter and the map.
                    const HttpAnswer answer =
                        Http("POST", running.Daemon().Url("/api/v1/messages"),
                             json{{"to", {"601234567"}}, {"text", text}}.dump());
                    // Only messages confirmed to the client are recorded. One may be stored and
                    // its 202 lost in the kill; it is missing from this map but can still reach
                    // the gateway, so the last loop checks the whole inbox.
                    if (answer.status == 202) {
                        std::lock_guard<std::mutex> lock(mutex);
                        accepted[text] = FirstId(answer);
                    }
                }
            });
        }
        std::this_thread::sleep_for(
            milliseconds(std::uniform_int_distribution<int>(50, 400)(random)));
        // Killed while the clients are still posting; stop is set only afterwards. The other way
        // round, the requests could run dry first and the kill would hit an idle relay.
        running.Daemon().Kill();
        stop = true;
        // The joins must come before the next round: the threads hold references to this round's
        // mutex and stop flag, which end with the loop body.
        for (std::thread& client : clients) {
            client.join();
        }
        ASSERT_TRUE(running.Daemon().Start()) << running.Daemon().Errors();
    }
    ASSERT_FALSE(accepted.empty());
    std::map<std::string, int> inInbox;
    for (const auto& [text, id] : accepted) {
        const json row = running.Daemon().WaitForState(id, {"accepted", "delivered", "unknown"});
        ASSERT_TRUE(row.is_object()) << "message " << id << " of a 202 is lost";
        EXPECT_NE(row["state"], "queued") << row.dump();
    }
    // Read after each accepted message has settled, so a send still to come cannot change the
    // counts. Texts are unique because they carry the running number, and so can serve as keys.
    for (const json& message : InboxMessages(running.Gateway())) {
        ++inInbox[message["text"].get<std::string>()];
    }
    std::size_t unknown = 0;
    for (const auto& [text, id] : accepted) {
        const std::string state = running.Daemon().Message(id)["state"];
        const int sent = inInbox.count(text) != 0 ? inInbox.at(text) : 0;
        // Unknown is the honest outcome of a kill in the middle of a send: the gateway has the
        // message or it has not, so 0 or 1 are both right. In the other states the relay claims
        // the gateway took it, so the count must be 1.
        if (state == "unknown") {
            ++unknown;
            EXPECT_LE(sent, 1) << text;
        } else {
            EXPECT_EQ(sent, 1) << text << " " << state;
        }
    }
    // Kept in the test's report rather than checked, since how many end unknown depends on where
    // the random kills fall.
    RecordProperty("unknown", static_cast<int>(unknown));
    for (const auto& [text, count] : inInbox) {
        EXPECT_EQ(count, 1) << text << " reached the gateway " << count << " times";
    }
}

// --check-config as an operator runs it: each gap named with the file, its
// line and the cause (exit 78), never with the password; what it passes
// starts.
TEST(RelayProcessTest, CheckConfigNamesEachGapWithFileLineAndCause) {
    ScratchDirectory scratch;
    const std::string dir = scratch.Path();
    // The stream is a temporary, so the text is written and closed before the mode is changed. A
    // second call with the same path replaces the content, which the loop below relies on for
    // smsd.conf.
    const auto write = [](const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), 0600);
    };
    write(dir + "/password", "kiwi\n");
    write(dir + "/not-ca.pem", "no certificate here\n");
    // No SQLite header at the start, so the check can tell from the first bytes. The next test
    // covers a file with a proper header and broken content.
    write(dir + "/broken.db", std::string(4096, 'x'));
    const std::string head = "login = monitoring\npassword_file = " + dir +
                             "/password\nca_file = " + TestPki::Get().caFile + "\n";
    const std::string route = "[route ops]\nrecipients = 601234567\n";
    // Exit 0 means usable, 78 a configuration error. The second case opens with a UTF-8 byte order
    // mark, which has to be skipped for the first key to be recognised. The third has the
    // password's word in the faulty value itself, so the message has to name the key and the
    // reason without quoting the value.
    const struct {
        std::string text;
        int status;
        std::string says;
    } kCases[] = {
        {head + "database = " + dir + "/queue.db\n" + route, 0, "configuration usable, 1 route"},
        {"\xEF\xBB\xBF" + head + "database = " + dir + "/queue.db\n", 0, "configuration usable"},
        {"login = \"kiwi\npassword = kiwi\n", 78,
         "smsd.conf:1: login: a value that opens with a double quote must close with one"},
        {head + "database = " + dir + "/none/queue.db\n", 78,
         "smsd.conf:4: the queue's folder " + dir + "/none: No such file or directory"},
        {head + "database = " + dir + "/broken.db\n", 78,
         "smsd.conf:4: the queue " + dir + "/broken.db is not an SQLite database"},
        {"login = monitoring\npassword = kiwi\nca_file = " + dir + "/not-ca.pem\n", 78,
         "smsd.conf:3: the CA file " + dir + "/not-ca.pem holds no PEM certificate"},
        {head + route + "expires_in = 8d\n", 78,
         "smsd.conf:6: expires_in: at most 7d, the longest a message may wait"},
        {head + "senders = many\n", 78, "smsd.conf:4: senders: expected a whole number"},
        // A number the gateway would refuse, in any of a route's lists.
        {head + route + "recipients.critical = 601234568, 12345\n", 78,
         "smsd.conf:6: recipients.critical: recipient '12345' would be refused by the gateway"},
        {head + route + "fallback = 0601234567\n", 78,
         "smsd.conf:6: fallback: recipient '0601234567' would be refused by the gateway"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.text);
        write(dir + "/smsd.conf", c.text);
        const Finished check =
            RunProgram({KALVEX_SMSD_PATH, "--config", dir + "/smsd.conf", "--check-config"});
        EXPECT_EQ(check.exitStatus, c.status) << check.err;
        // Both streams are joined for the search, since the same column holds the text of a
        // success and the text of an error.
        EXPECT_NE((check.out + check.err).find(c.says), std::string::npos)
            << check.out << check.err;
        EXPECT_EQ(check.err.find("kiwi"), std::string::npos) << check.err;
    }
    // The default queue folder (systemd's StateDirectory=, made at the start) is not asked for.
    write(dir + "/smsd.conf", head);
    EXPECT_EQ(
        RunProgram({KALVEX_SMSD_PATH, "--config", dir + "/smsd.conf", "--check-config"}).exitStatus,
        0);
}

// A queue file that is no database stops the start, naming the file (one
// that does not even look like one is named by the configuration's check).
TEST(RelayProcessTest, CorruptQueueFileIsRefusedNamingIt) {
    ScratchDirectory scratch;
    Relay relay(RelaySetup{scratch.Path(), UnusedPort(), TestPki::Get().caFile, "", {}});
    // Its first bytes those of an SQLite file, the rest broken.
    {
        // The SQLite header is 16 bytes and its last one is a NUL, hence the explicit length; 16 +
        // 4080 gives a file of 4096 bytes. The block around it closes the stream before the relay
        // opens the file.
        std::ofstream(relay.Database())
            << std::string("SQLite format 3\0", 16) << std::string(4080, 'x');
    }
    // The start itself has to fail. A relay that came up here would take messages it has nowhere
    // to keep.
    EXPECT_FALSE(relay.Start());
    EXPECT_NE(
        relay.Errors().find("cannot start: the queue " + relay.Database() + " cannot be used"),
        std::string::npos)
        << relay.Errors();
}

TEST(RelayProcessTest, BeyondLoopbackEveryRouteButHealthAsksForTheToken) {
    ScratchDirectory scratch;
    const std::string tokenFile = scratch.Path() + "/token";
    { std::ofstream(tokenFile) << "s3cret-token\n"; }
    ::chmod(tokenFile.c_str(), 0600);
    // Access is all that is tested, so no gateway is needed: a 202 means queued, and the messages
    // never have to leave. The token file ends in a newline, which must not count as part of the
    // token for the headers below to match.
    Relay relay(RelaySetup{scratch.Path(),
                           UnusedPort(),
                           TestPki::Get().caFile,
                           "listen = 0.0.0.0\ntoken_file = " + tokenFile + "\n",
                           {}});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    const json message = {{"to", {"601234567"}}, {"text", "x"}};
    EXPECT_EQ(relay.Post(message).status, 401);
    EXPECT_EQ(relay.Post(message, {"Authorization: Bearer wrong"}).status, 401);
    EXPECT_EQ(Http("GET", relay.Url("/api/v1/messages")).status, 401);
    EXPECT_EQ(Http("GET", relay.Url("/metrics")).status, 401);
    // Open without the token, so a health check needs no credentials even when the relay listens
    // beyond loopback.
    EXPECT_EQ(Http("GET", relay.Url("/healthz")).status, 200);
    EXPECT_EQ(relay.Post(message, {"Authorization: Basic czNjcmV0LXRva2Vu"}).status, 401);
    // Scheme and token without a blank between them. A comparison that only looked for "Bearer" at
    // the start and took the rest as the token would let this through.
    EXPECT_EQ(relay.Post(message, {"Authorization: Bearers3cret-token"}).status, 401);
    // The scheme in any case (RFC 9110).
    for (const char* header :
         {"Authorization: Bearer s3cret-token", "Authorization: bearer s3cret-token",
          "Authorization: BEARER  s3cret-token"}) {
        EXPECT_EQ(relay.Post(message, {header}).status, 202) << header;
    }
}

// The queue on a small tmpfs of its own (a private mount namespace, so
// nothing else sees it): once it is full, a message is answered 503 and
// kept nowhere; once space is freed, every message answered 202 before is
// sent. (A ballast file, written and removed through the relay's view of
// the file system, stands for what an operator frees.)
TEST(RelayProcessTest, FullDiskAnswers503AndLosesNothingAnswered202) {
    if (geteuid() != 0) {
        GTEST_SKIP() << "mounting a tmpfs in a private mount namespace needs root";
    }
    ScratchDirectory scratch;
    const std::string small = scratch.Path() + "/small";
    ASSERT_EQ(::mkdir(small.c_str(), 0700), 0);
    Sandbox sandbox(0, kSandboxArgs);
    RelaySetup setup{scratch.Path(), sandbox.Port(), sandbox.CaFile(), "max_parts = 10\n", {}};
    setup.databaseDir = small;
    // Put in front of the relay's command. The shell gets the directory as $0 and the relay's
    // command line as "$@", so it mounts first and starts the relay only if that worked. exec
    // replaces the shell, so the process id stays that of the relay, which the ballast path
    // depends on. Private propagation keeps the mount from showing outside.
    setup.wrapper = {"/usr/bin/unshare",
                     "--mount",
                     "--propagation",
                     "private",
                     "/bin/sh",
                     "-c",
                     "mount -t tmpfs -o size=384k,mode=0700 tmpfs \"$0\" && exec \"$@\"",
                     small};
    Relay relay(setup);
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    // The mount exists only in the relay's namespace; seen from the test, the same directory is
    // empty and lies on the ordinary disk. The path through /proc/<pid>/root enters the relay's
    // view, so the relay must be running when it is used.
    const std::string ballast =
        "/proc/" + std::to_string(relay.Pid()) + "/root" + small + "/ballast";
    { std::ofstream(ballast) << std::string(160 * 1024, 'b'); }
    // Large rows fill the space with few requests. With its prefix a text has up to 1409
    // characters; at 153 to a part of a long SMS that makes 10 parts, just what max_parts = 10
    // allows.
    const std::string filler(1400, 'x');
    std::vector<std::pair<std::int64_t, std::string>> accepted;
    std::vector<std::string> refused;
    // The ballast takes 160 of the 384 KiB and leaves 224 for the queue. 400 texts of about 1.4 kB
    // come to some 560 kB, more than the whole file system, so the bound is there to end the loop
    // should the queue never fill. The three refusals need not come in a row.
    for (int i = 0; i < 400 && refused.size() < 3; ++i) {
        const std::string text = "full " + std::to_string(i) + " " + filler;
        const HttpAnswer answer = relay.Post({{"to", {"601234567"}}, {"text", text}});
        if (answer.status == 202) {
            accepted.emplace_back(FirstId(answer), text);
        } else {
            ASSERT_EQ(answer.status, 503) << answer.body;
            EXPECT_TRUE(answer.Json()["error"].is_string());
            refused.push_back(text);
        }
    }
    ASSERT_FALSE(accepted.empty());
    ASSERT_EQ(refused.size(), 3u) << "the tmpfs never filled";
    // A queue that cannot be written is a state, told once, not a loop.
    ASSERT_TRUE(
        WaitFor([&] { return Http("GET", relay.Url("/healthz")).status == 503; }, seconds(10)))
        << relay.Errors();
    EXPECT_NE(Http("GET", relay.Url("/healthz")).Json()["error"].get<std::string>().find("queue"),
              std::string::npos);
    EXPECT_NE(Http("GET", relay.Url("/metrics")).body.find("kalvex_smsd_queue_up 0"),
              std::string::npos);
    // Long enough for a loop of tries to show in the log.
    std::this_thread::sleep_for(milliseconds(1500));
    // Frees the 160 KiB while the relay keeps running: recovery has to happen without a restart.
    ASSERT_EQ(std::remove(ballast.c_str()), 0);
    for (const auto& [id, text] : accepted) {
        const json row = relay.WaitForState(id, {"accepted", "delivered"}, seconds(10));
        EXPECT_TRUE(row["state"] == "accepted" || row["state"] == "delivered")
            << row["state"] << " " << relay.Errors();
    }
    std::map<std::string, int> inInbox;
    // The result is left unchecked on purpose of detail: if something is missing, the loop below
    // names the message that did not arrive, which a failed wait could not.
    WaitFor([&] { return InboxMessages(sandbox, "601234567").size() >= accepted.size(); });
    for (const json& message : InboxMessages(sandbox, "601234567")) {
        ++inInbox[message["text"].get<std::string>()];
    }
    for (const auto& [id, text] : accepted) {
        EXPECT_EQ(inInbox.count(text), 1u) << "message " << id << " never reached the gateway";
    }
    // A 503 tells the client to try again, so a refused text that was sent all the same would come
    // twice after the client's retry.
    for (const std::string& text : refused) {
        EXPECT_EQ(inInbox.count(text), 0u) << "a message answered 503 was sent";
    }
    // Told by the senders' first look a second after the last failure.
    EXPECT_TRUE(
        WaitFor([&] { return Http("GET", relay.Url("/healthz")).status == 200; }, seconds(10)));
    EXPECT_EQ(relay.Stop(), 0);
    const std::string log = relay.Errors();
    // Counts how often a text occurs in the log, moving on one character after each hit, so the
    // checks below can tell a message told once from one repeated at each try.
    const auto count = [&log](const std::string& part) {
        std::size_t n = 0;
        for (std::size_t at = log.find(part); at != std::string::npos;
             at = log.find(part, at + 1)) {
            ++n;
        }
        return n;
    };
    EXPECT_EQ(count("the queue cannot be written"), 1u) << log;
    EXPECT_EQ(count("the queue can be written again"), 1u) << log;
    EXPECT_LE(count("disk is full"), 2u) << log;
}

#ifdef KALVEX_SMS_PATH
TEST(RelayProcessTest, KalvexSmsHandsTheMessageToTheRelayAndSaysWhenItCannot) {
    RelayOnSandbox running;
    ASSERT_TRUE(running.Daemon().Start()) << running.Daemon().Errors();
    const std::string url = running.Daemon().Url("");
    // No login anywhere: the relay has its own.
    const EnvChanges env{{"KALVEX_LOGIN", std::nullopt},
                         {"KALVEX_PASSWORD", std::nullopt},
                         {"KALVEX_CONFIG", "/nonexistent"},
                         {"HOME", running.Dir()}};
    const Finished queued = RunProgram(
        {KALVEX_SMS_PATH, "send", "--relay", url, "601234567,601234568", "Z\xC3\xA1loha OK"}, env);
    EXPECT_EQ(queued.exitStatus, 0) << queued.err;
    EXPECT_NE(queued.out.find("601234567: queued by the relay"), std::string::npos) << queued.out;
    // Each recipient's by its own sender: either may reach the gateway first.
    ASSERT_TRUE(WaitFor([&] {
        return running.InboxCount("601234567") == 1 && running.InboxCount("601234568") == 1;
    }));
    // The accented a, given as UTF-8 bytes on the command line, arrives as a plain a, as it does
    // for messages posted directly.
    EXPECT_EQ(InboxMessages(running.Gateway(), "601234567")[0]["text"], "Zaloha OK");

    const Finished asJson =
        RunProgram({KALVEX_SMS_PATH, "send", "--relay", url, "601234567", "x", "--json"}, env);
    EXPECT_EQ(asJson.exitStatus, 0) << asJson.err;
    EXPECT_EQ(json::parse(asJson.out)["result"], "queued");

    // With the relay stopped the command cannot connect, so the message was surely not queued.
    // That is why it may tell the user that a retry is safe, and it exits with 4 rather than 0.
    ASSERT_EQ(running.Daemon().Stop(), 0);
    const Finished down =
        RunProgram({KALVEX_SMS_PATH, "send", "--relay", url, "601234567", "x"}, env);
    EXPECT_EQ(down.exitStatus, 4) << down.err;
    EXPECT_NE(down.err.find("a retry is safe"), std::string::npos) << down.err;
}
#endif

}  // namespace
}  // namespace kalvex::test
