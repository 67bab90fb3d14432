// The operators' acts on the running relay against the sandbox: cancel and
// resend in each state the relay brings a message to (what the gateway
// then gets, and that nothing goes again without the request), strict
// listings, the routes' view, and `kalvex-smsd queue|routes|test` as
// processes (their output, --json shapes, exit statuses, the token sent
// and never shown, confirmation refused without a terminal).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "relay_harness.h"
#include "scratch_directory.h"

namespace kalvex::test {
namespace {

using nlohmann::json;
using std::chrono::seconds;

// The id goes into the path as it stands, so a test can also ask for one that doesn't exist. The
// status is left to the caller, since a refusal is often the expected answer.
HttpAnswer Act(Relay& relay, std::int64_t id, const char* act) {
    return Http("POST", relay.Url("/api/v1/messages/" + std::to_string(id) + "/" + act), "",
                {"Content-Type:"});
}

// A sandbox (the send answer to 600000003 held back 5 s) and a relay with
// route "pager" at one message per 2 s per recipient, "hourly" at one an
// hour.
class OperatorTest : public ::testing::Test {
  protected:
    // With one message per 2 s, a second alert to "pager" is held briefly and then goes by itself;
    // with one per hour, a second to "hourly" stays held for the whole test. The short delivery
    // delay keeps "accepted" and "delivered" apart.
    OperatorTest()
        : sandbox_(0, {"--delivery-delay-ms", "300", "--slow-ms", "5000", "--quiet"},
                   {{"KALVEX_SANDBOX_ACCOUNTS", "kiwi:kiwi"}}),
          relay_(RelaySetup{scratch_.Path(), sandbox_.Port(), sandbox_.CaFile(),
                            "[route pager]\nrecipients = 601200001\nrate = 1 per 2s\n"
                            "[route hourly]\nrecipients = 601200002\nrate = 1 per 1h\n"}) {}

    // Started here and not in the constructor, because a fatal assertion can't be used in a
    // constructor; when it fails in SetUp, GoogleTest skips the test's body.
    void SetUp() override { ASSERT_TRUE(relay_.Start()) << relay_.Errors(); }

    // Posts a message straight to a number, past the routes and their rates. The text is derived
    // from the number, so a test can work out what a resent copy must say. Fields in `extra`, such
    // as an expiry, are kept, but its "to" and "text" are overwritten.
    std::int64_t Send(const std::string& to, json extra = json::object()) {
        extra["to"] = {to};
        extra["text"] = "to " + to;
        const HttpAnswer answer = relay_.Post(extra);
        EXPECT_EQ(answer.status, 202) << answer.body;
        return FirstId(answer);
    }
    // Goes through the "pager" route as a firing alert, so it uses up that route's rate. The first
    // id is enough, as the route has one recipient.
    std::int64_t Alert(const std::string& name) {
        const HttpAnswer answer =
            Http("POST", relay_.Url("/alertmanager/pager"), FiringNotification(name).dump());
        EXPECT_EQ(answer.status, 200) << answer.body;
        return answer.Json()["ids"][0].get<std::int64_t>();
    }
    std::string Inbox(const std::string& path) const { return sandbox_.UiUrl() + "api/v1/" + path; }
    // A failed assertion returns only from this helper; the test that called it goes on.
    void SetCredit(double credit) {
        ASSERT_EQ(
            Http("PUT", Inbox("accounts/kiwi/credit"), json{{"credit", credit}}.dump()).status,
            200);
    }

    // Puts the program first and the configuration and address last, so a test gives only the
    // subcommand with its own arguments. The address is that of this fixture's relay.
    Finished Run(std::vector<std::string> args) {
        args.insert(args.begin(), {KALVEX_SMSD_PATH});
        args.insert(args.end(), {"--config", relay_.ConfigFile(), "--url", relay_.Url("")});
        return RunProgram(args);
    }

    // The order of these members matters: the relay's setup needs the directory's path and the
    // sandbox's port and certificate file, so both are built before it. Destruction runs the other
    // way, and the relay goes before what it uses.
    ScratchDirectory scratch_;
    Sandbox sandbox_;
    Relay relay_;
};

// Each state the relay brings a message to: what cancel and resend answer.
// A held row cancelled never goes (the message after it does); a sending
// one is not cancelled and goes once.
TEST_F(OperatorTest, CancelAndResendAnswerForEachStateAndACancelledMessageNeverGoes) {
    // The first alert takes the bucket's only token, and waiting for its delivery makes sure of
    // that before the second is posted. The second is held only until the bucket fills again, so
    // everything up to its cancel in the loop has to fit within those 2 s.
    const std::int64_t sent = Alert("First");
    ASSERT_EQ(relay_.WaitForState(sent, {"delivered"})["state"], "delivered");
    const std::int64_t held = Alert("Second");
    ASSERT_EQ(relay_.WaitForState(held, {"held"})["state"], "held");
    // The table needs this message to stay accepted until its case has run, since the state is
    // read again after both refusals.
    const std::int64_t accepted = Send("600000001");
    ASSERT_EQ(relay_.WaitForState(accepted, {"accepted"})["state"], "accepted");
    // Last, and asked first: it is sending for 5 s.
    const std::int64_t sending = Send("600000003");
    ASSERT_EQ(relay_.WaitForState(sending, {"sending"})["state"], "sending");

    // The rows are in order of use: the sending one comes first because its state lasts only as
    // long as the slow answer. For each case refused with 409, the name is also the state word
    // that the message must still have afterwards, so it can't be reworded freely.
    const struct {
        const char* name;
        std::int64_t id;
        long cancel;
        long resend;
        const char* why;  // a part of the 409's error
    } kCases[] = {
        {"sending", sending, 409, 409, "is sending"},
        {"accepted", accepted, 409, 409, "it was sent"},
        {"delivered", sent, 409, 409, "it was sent"},
        {"held", held, 200, 409, ""},
        {"no such id", 999999, 404, 404, ""},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        // Resend is asked before cancel, while the row is still in the state the case names: a
        // successful cancel would turn the held one into a cancelled one.
        const HttpAnswer resend = Act(relay_, c.id, "resend");
        EXPECT_EQ(resend.status, c.resend) << resend.body;
        const HttpAnswer cancel = Act(relay_, c.id, "cancel");
        EXPECT_EQ(cancel.status, c.cancel) << cancel.body;
        if (c.cancel == 409) {
            EXPECT_NE(cancel.Json()["error"].get<std::string>().find(c.why), std::string::npos)
                << cancel.body;
            EXPECT_EQ(cancel.Json()["id"], c.id);
            EXPECT_EQ(relay_.Message(c.id)["state"], c.name) << "unchanged";
        }
        if (c.cancel == 200) {
            EXPECT_EQ(cancel.Json()["state"], "cancelled");
            // The cancel is itself entered in the message's history as its latest attempt, and a
            // second cancel is refused and not quietly accepted.
            EXPECT_EQ(cancel.Json()["attempts"].back()["kind"], "cancel");
            EXPECT_EQ(Act(relay_, c.id, "cancel").status, 409) << "once";
        }
    }
    // An id that isn't a number is answered like an unknown path, while a parameter the act
    // doesn't take is a bad request, even with a well-formed id.
    EXPECT_EQ(Http("POST", relay_.Url("/api/v1/messages/x1/cancel"), "", {"Content-Type:"}).status,
              404);
    EXPECT_EQ(
        Http("POST", relay_.Url("/api/v1/messages/1/cancel?now=1"), "", {"Content-Type:"}).status,
        400);
    // The alert after the cancelled one goes once the bucket allows, as its
    // own text; the cancelled one never.
    const std::int64_t third = Alert("Third");
    ASSERT_EQ(relay_.WaitForState(third, {"delivered"}, seconds(30))["state"], "delivered");
    // Two messages are expected, the first and the third. The third went through the same bucket
    // after the cancelled one, so its delivery shows that the second was passed over and not
    // merely late.
    const json pager = InboxMessages(sandbox_, "601200001");
    ASSERT_EQ(pager.size(), 2u) << pager.dump();
    for (const json& message : pager) {
        EXPECT_EQ(message["text"].get<std::string>().find("Second"), std::string::npos);
    }
    EXPECT_EQ(relay_.Message(held)["state"], "cancelled");
    // The one that was sending when cancel was asked went out, once.
    ASSERT_EQ(relay_.WaitForState(sending, {"delivered"})["state"], "delivered");
    EXPECT_EQ(InboxMessages(sandbox_, "600000003").size(), 1u);
    // Exact counts work because each test has a fixture of its own, with a new relay and
    // directory: the held message is the only one cancelled here.
    const std::string metrics = Http("GET", relay_.Url("/metrics")).body;
    EXPECT_NE(metrics.find("kalvex_smsd_messages{state=\"cancelled\"} 1"), std::string::npos)
        << metrics;
    EXPECT_NE(metrics.find("kalvex_smsd_final_total{state=\"cancelled\"} 1"), std::string::npos)
        << metrics;
}

// A queued message (the account without credit) is cancelled and never
// goes once the credit is back; an unknown, a not delivered and an expired
// one go again only on request, each as a new message linked both ways,
// once.
TEST_F(OperatorTest, QueuedIsCancelledAndEndedMessagesGoAgainOnlyWhenResent) {
    // Taken away before anything is sent, so that neither of the next two messages can reach the
    // gateway while the test acts on them.
    SetCredit(0);
    const std::int64_t queued = Send("601200011");
    // The short expiry lets this one end while there is no credit. The test waits for that end
    // before it gives the credit back; otherwise the message could still go out.
    const std::int64_t expired = Send("601200012", {{"expires_in", 1}});
    HttpAnswer cancel;
    // Retried while a probe of the account has it sending.
    ASSERT_TRUE(WaitFor([&] {
        cancel = Act(relay_, queued, "cancel");
        // Ends the wait on any answer but a refusal for sending. The last answer stays in
        // `cancel`, so a refusal for another reason stops at once and fails the check below with
        // its body.
        return cancel.status != 409 || cancel.Json()["state"] != "sending";
    }));
    EXPECT_EQ(cancel.status, 200) << cancel.body;
    ASSERT_EQ(relay_.WaitForState(expired, {"expired"})["state"], "expired");
    SetCredit(100);
    // One fault only, set after the two earlier messages have ended, so that the next send is the
    // one that meets it and the later ones are answered normally.
    ASSERT_EQ(Http("PUT", Inbox("faults"), json{{"kind", "http_500"}, {"count", 1}}.dump()).status,
              200);
    const std::int64_t unknown = Send("601200013");
    ASSERT_EQ(relay_.WaitForState(unknown, {"unknown"})["state"], "unknown");
    const std::int64_t notDelivered = Send("600000002");
    ASSERT_EQ(relay_.WaitForState(notDelivered, {"not_delivered"})["state"], "not_delivered");
    // Nothing goes again by itself.
    const std::int64_t control = Send("601200019");
    ASSERT_EQ(relay_.WaitForState(control, {"delivered"})["state"], "delivered");
    EXPECT_EQ(InboxMessages(sandbox_, "601200011").size(), 0u);
    EXPECT_EQ(InboxMessages(sandbox_, "601200012").size(), 0u);
    EXPECT_EQ(InboxMessages(sandbox_, "601200013").size(), 0u);
    EXPECT_EQ(InboxMessages(sandbox_, "600000002").size(), 1u);

    // The last column counts both sends. The unknown and the expired message never reached the
    // inbox, so the resend makes 0 + 1 = 1; the undelivered one was there already, so it makes 1 +
    // 1 = 2, and its copy ends undelivered again.
    const struct {
        const char* recipient;
        std::int64_t id;
        const char* state;
        const char* ends;
        std::size_t inInbox;
    } kCases[] = {
        {"601200013", unknown, "unknown", "delivered", 1},
        {"601200012", expired, "expired", "delivered", 1},
        {"600000002", notDelivered, "not_delivered", "not_delivered", 2},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.state);
        const HttpAnswer resent = Act(relay_, c.id, "resend");
        ASSERT_EQ(resent.status, 201) << resent.body;
        const std::int64_t made = resent.Json()["id"].get<std::int64_t>();
        EXPECT_TRUE(resent.HasHeader("Location: /api/v1/messages/" + std::to_string(made)));
        EXPECT_EQ(resent.Json()["resend_of"], c.id);
        EXPECT_EQ(resent.Json()["text"], std::string("to ") + c.recipient);
        // The old message keeps its final state and only gains the link; the resend is a row of
        // its own with its own outcome.
        const json old = relay_.Message(c.id);
        EXPECT_EQ(old["state"], c.state);
        EXPECT_EQ(old["resent_as"], made);
        // A repeated request must not make a third message. The refusal names the copy already
        // made, so the operator can follow that one.
        const HttpAnswer again = Act(relay_, c.id, "resend");
        EXPECT_EQ(again.status, 409);
        EXPECT_EQ(again.Json()["error"], "not resent: #" + std::to_string(c.id) +
                                             " was already resent as #" + std::to_string(made));
        EXPECT_EQ(again.Json()["resent_as"], made);
        EXPECT_EQ(relay_.WaitForState(made, {c.ends})["state"], c.ends);
        EXPECT_EQ(InboxMessages(sandbox_, c.recipient).size(), c.inInbox);
    }
    // Cancelled is final in this direction too: the message can't be brought back by a resend,
    // even with credit available.
    EXPECT_EQ(Act(relay_, queued, "resend").status, 409);
    EXPECT_EQ(InboxMessages(sandbox_, "601200011").size(), 0u);
}

TEST_F(OperatorTest, ListingFiltersAreStrictAndFindAnyWrittenFormOfANumber) {
    const std::int64_t id = Send("+420 601 200 021");
    Send("601200022");
    // The number was sent with a country code and spaces, and is looked up bare, with 00 and with
    // a plus. In a query the plus is written %2B, as a bare one can be read as a space. Repeated
    // states are alternatives: the delivered message matches "queued or delivered". Two messages
    // exist, so 1h finds 2 and limit=1 cuts that to 1.
    const struct {
        const char* query;
        long status;
        std::size_t found;
        const char* named;  // the parameter the 400 names
    } kCases[] = {
        {"recipient=601200021", 200, 1, ""},
        {"recipient=00420601200021", 200, 1, ""},
        {"recipient=%2B420%20601200021&state=queued&state=delivered", 200, 1, ""},
        {"since=1h", 200, 2, ""},
        {"since=2026-01-01T00:00:00Z&limit=1", 200, 1, ""},
        {"since=2099-01-01T00:00:00%2B01:00", 200, 0, ""},
        {"recipent=601200021", 400, 0, "recipent"},
        {"state=gone", 400, 0, "state"},
        {"since=yesterday", 400, 0, "since"},
        {"limit=0", 400, 0, "limit"},
        {"recipient=abc", 400, 0, "recipient"},
    };
    // Waits for the end because the query for queued or delivered would miss the message in the
    // states between them.
    ASSERT_TRUE(WaitFor([&] { return relay_.Message(id)["state"] == "delivered"; }));
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.query);
        const HttpAnswer answer =
            Http("GET", relay_.Url(std::string("/api/v1/messages?") + c.query));
        ASSERT_EQ(answer.status, c.status) << answer.body;
        if (c.status == 200) {
            EXPECT_EQ(answer.Json()["messages"].size(), c.found) << answer.body;
        } else {
            // The refusal lists the parameter under its own name, so a client can tell which
            // filter was wrong. A misspelled one is refused rather than ignored, which would have
            // listed every message as if it matched.
            EXPECT_TRUE(answer.Json()["fields"].contains(c.named)) << answer.body;
            EXPECT_NE(answer.Json()["error"].get<std::string>().find(
                          std::string(c.named) == "recipent" ? "unknown parameter: recipent" : ""),
                      std::string::npos);
        }
    }
}

TEST_F(OperatorTest, CommandsPrintTablesAndJsonAndExitWithTheirStatuses) {
    // test: through the route as Alertmanager would, waiting for the end.
    Finished run = Run({"test", "hourly", "disk nearly full on db1", "--timeout", "30"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.out.find(" 601200002 delivered"), std::string::npos) << run.out;
    const json pager = InboxMessages(sandbox_, "601200002");
    ASSERT_EQ(pager.size(), 1u);
    EXPECT_NE(pager[0]["text"].get<std::string>().find("disk nearly full on db1"),
              std::string::npos);
    // A second test within the rate is held: not final when the wait ends.
    run = Run({"test", "hourly", "--timeout", "1", "--json"});
    // Running out of time has a status of its own, neither success nor refusal, and the JSON is
    // still printed, which gives the id for the cancels below.
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    // With these arguments the parser returns a discarded value instead of throwing, so broken
    // output fails the next assertion, which prints it.
    const json held = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(held.is_object()) << run.out;
    EXPECT_EQ(held["route"], "hourly");
    EXPECT_EQ(held["messages"][0]["state"], "held");
    const std::int64_t heldId = held["messages"][0]["id"].get<std::int64_t>();

    run = Run({"routes"});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_EQ(run.out.rfind("ROUTE   RECIPIENT  RATE      TOKENS  NEXT SEND", 0), 0u) << run.out;
    // No alert went to "pager" in this test, so its bucket is full and the next send is now.
    EXPECT_NE(run.out.find("pager   601200001  1 per 2s  1.0/1   now"), std::string::npos)
        << run.out;
    // The bucket regains one token in 3600 s, so after the few seconds this takes it still shows
    // 0.0. The next send depends on when the test runs, so only its first two digits are compared.
    EXPECT_NE(run.out.find("hourly  601200002  1 per 1h  0.0/1   20"), std::string::npos)
        << run.out;
    run = Run({"routes", "--json"});
    const json routes = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(routes.is_array() && routes.size() == 2) << run.out;
    EXPECT_EQ(routes[1]["name"], "hourly");
    EXPECT_EQ(routes[1]["rate"], "1 per 1h");
    EXPECT_EQ(routes[1]["recipients"], json({"601200002"}));
    // The one held is the second test message, still waiting for its token.
    EXPECT_EQ(routes[1]["buckets"][0]["held"], 1);
    EXPECT_EQ(routes[1]["buckets"][0]["capacity"], 1);
    EXPECT_TRUE(routes[1]["buckets"][0]["next_send_at"].is_string());
    EXPECT_EQ(routes[0]["buckets"][0]["held"], 0);

    // Without a terminal nothing is done unless --yes says so.
    run = Run({"queue", "cancel", std::to_string(heldId)});
    EXPECT_EQ(run.exitStatus, 64);
    EXPECT_NE(run.err.find("give --yes"), std::string::npos) << run.err;
    // Read from the relay and not from the command's output, to show that the refusal came before
    // anything was changed.
    EXPECT_EQ(relay_.Message(heldId)["state"], "held");

    const std::int64_t delivered = Send("601200031");
    ASSERT_EQ(relay_.WaitForState(delivered, {"delivered"})["state"], "delivered");
    // The cases run in this order on the same messages. The first cancels the held one; the second
    // then expects both ids to be refused, one cancelled already and one delivered; and the
    // listing of cancelled messages finds what the first left.
    const struct {
        std::vector<std::string> args;
        // The statuses tell who refused: 64 is a command line the program itself turns down, 3 an
        // error answered by the relay. So a bad --since gives 3, as its value is judged by the
        // relay, while an unknown option gives 64.
        int status;
        std::string out;  // a part of standard output
        std::string err;  // a part of standard error
    } kCases[] = {
        {{"queue", "cancel", std::to_string(heldId), "--yes"},
         0,
         "#" + std::to_string(heldId) + " cancelled\n",
         ""},
        {{"queue", "cancel", std::to_string(heldId), std::to_string(delivered), "--yes"},
         3,
         "",
         "the relay answered 409: not cancelled: #"},
        {{"queue", "resend", std::to_string(delivered), "--yes"}, 3, "", "can be resent"},
        {{"queue", "show", "999999"}, 3, "", "the relay answered 404: no such message"},
        {{"queue", "show", std::to_string(delivered)}, 0, "state:        delivered", ""},
        {{"queue", "list", "--state", "cancelled"}, 0, "cancelled  601200002", ""},
        {{"queue", "list", "--since", "soon"}, 3, "", "since: not an RFC 3339 time"},
        {{"queue", "list", "--bogus"}, 64, "", ""},
        {{"queue"}, 64, "", ""},
        {{"test", "nowhere"}, 3, "", "no such route"},
    };
    for (const auto& c : kCases) {
        std::string line;
        for (const std::string& arg : c.args) {
            line += arg + " ";
        }
        SCOPED_TRACE(line);
        run = Run(c.args);
        EXPECT_EQ(run.exitStatus, c.status) << run.out << run.err;
        EXPECT_NE(run.out.find(c.out), std::string::npos) << run.out;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    }
    // The number with its spaces is a single argument, and has to find the message that was sent
    // to the bare nine digits.
    run = Run({"queue", "list", "--recipient", "+420 601 200 031", "--json"});
    const json listed = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(listed.is_array()) << run.out;
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], delivered);
    // With --json a refusal is also reported on standard output, as an entry with the relay's
    // status and error, so a script can read it from there.
    run = Run({"queue", "cancel", std::to_string(delivered), "--yes", "--json"});
    const json refused = json::parse(run.out, nullptr, false);
    ASSERT_TRUE(refused.is_array()) << run.out;
    EXPECT_EQ(refused[0]["status"], 409);
    EXPECT_TRUE(refused[0]["error"].is_string());

    // A relay that is not there.
    run = RunProgram({KALVEX_SMSD_PATH, "routes", "--config", relay_.ConfigFile(), "--url",
                      "http://127.0.0.1:1"});
    EXPECT_EQ(run.exitStatus, 4) << run.err;
    EXPECT_NE(run.err.find("no answer from the relay at http://127.0.0.1:1"), std::string::npos);
}

// On a terminal the command asks; "n" does nothing, "y" acts.
TEST_F(OperatorTest, CancelOnATerminalAsksFirst) {
    // Without credit the message can't be delivered while the test runs the command several times,
    // so there is still something to cancel.
    SetCredit(0);
    const std::int64_t id = Send("601200041");
    // Built as one string because it passes through a shell inside single quotes and is then split
    // again by script, so the paths in it must not contain spaces or quotes.
    const std::string command = std::string(KALVEX_SMSD_PATH) + " queue cancel " +
                                std::to_string(id) + " --config " + relay_.ConfigFile() +
                                " --url " + relay_.Url("");
    // With -e, script exits with the command's own status, so the checks below see that and not
    // script's. What the command prints on its terminal comes back on standard output.
    const auto onTerminal = [&](const std::string& answer) {
        // script(1) gives the command a terminal; its answer is typed there.
        return RunProgram({"/bin/sh", "-c",
                           "printf '" + answer + "\\n' | script -qec '" + command + "' /dev/null"});
    };
    Finished run = onTerminal("n");
    // Declining has a status of its own, so a caller can tell it from success and from a relay
    // that refused.
    EXPECT_EQ(run.exitStatus, 5) << run.out << run.err;
    EXPECT_NE(run.out.find("Cancel #" + std::to_string(id) + "? [y/N]"), std::string::npos)
        << run.out;
    EXPECT_NE(relay_.Message(id)["state"], "cancelled");
    // A probe of the account may have the message sending at that moment, and the relay then
    // refuses the cancel. Only that refusal is tried again, with the question answered anew each
    // time; any other result ends the wait and is judged below.
    ASSERT_TRUE(WaitFor([&] {
        run = onTerminal("y");
        return run.exitStatus == 0 || run.out.find("is sending") == std::string::npos;
    }));
    EXPECT_EQ(run.exitStatus, 0) << run.out << run.err;
    EXPECT_EQ(relay_.Message(id)["state"], "cancelled");
}

// Beyond loopback the commands send the configuration's token, and never
// show it.
TEST(OperatorTokenTest, CommandsSendTheTokenOfTheConfigurationAndNeverShowIt) {
    ScratchDirectory scratch;
    // The block around the stream closes it, so the token is written out before the relay starts
    // with a configuration that names the file.
    const std::string tokenFile = scratch.Path() + "/token";
    { std::ofstream(tokenFile) << "s3cret-token\n"; }
    ::chmod(tokenFile.c_str(), 0600);
    Sandbox sandbox(0, kSandboxArgs);
    Relay relay(RelaySetup{scratch.Path(), sandbox.Port(), sandbox.CaFile(),
                           "listen = 0.0.0.0\ntoken_file = " + tokenFile + "\n"});
    ASSERT_TRUE(relay.Start()) << relay.Errors();
    // Without the token, both an act and a plain reading are refused, which shows that the
    // commands below succeed only because they send it.
    EXPECT_EQ(Http("POST", relay.Url("/api/v1/messages/1/cancel"), "", {"Content-Type:"}).status,
              401);
    EXPECT_EQ(Http("GET", relay.Url("/api/v1/routes")).status, 401);
    Finished run = RunProgram({KALVEX_SMSD_PATH, "queue", "list", "--config", relay.ConfigFile(),
                               "--url", relay.Url("")});
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    run = RunProgram({KALVEX_SMSD_PATH, "queue", "cancel", "1", "--yes", "--config",
                      relay.ConfigFile(), "--url", relay.Url("")});
    // The expected error is 404 and not 401: the request got past the token check and failed only
    // because this new queue has no message 1.
    EXPECT_EQ(run.exitStatus, 3) << run.err;
    EXPECT_NE(run.err.find("404: no such message"), std::string::npos) << run.err;
    // Looks for just the beginning of the token, so that a shortened form of it in either stream
    // would be found as well.
    EXPECT_EQ((run.out + run.err).find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace kalvex::test
