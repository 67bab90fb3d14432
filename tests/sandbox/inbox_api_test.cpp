// The inbox API's answers to requests, handed to it as the server would and
// recorded as the replies it chooses: statuses, error objects, and the
// changes that reach the store and the fault rule.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>

#include "inbox/api.h"

namespace kalvex::sandbox::inbox {
namespace {

using nlohmann::json;

// Records the one reply a handler chooses.
class RecordingExchange : public server::Exchange {
  public:
    explicit RecordingExchange(server::HttpRequest request) : request_(std::move(request)) {}
    const server::HttpRequest& Request() const override { return request_; }
    // The first reply wins: a second call leaves `reply` as it was, so a timer that fires after a
    // match cannot replace the answer a test is about to check.
    void Respond(server::HttpResponse response) override {
        if (!reply) {
            reply = std::move(response);
        }
        // What is left to run later holds this exchange; once answered,
        // nothing needs it.
        later = nullptr;
    }
    // The delay is dropped and the reply recorded at once, so these tests cannot tell a delayed
    // answer from an immediate one.
    void RespondAfter(std::chrono::milliseconds, server::HttpResponse response) override {
        Respond(std::move(response));
    }
    void TakeOver(server::TakeOverHandler) override {}
    std::shared_ptr<server::ResponseStream> OpenStream(server::HttpResponse) override {
        return nullptr;
    }
    // Nothing runs by itself here: the time is ignored and the action is kept until RunLater.
    // There is room for one action, so a second call replaces the first.
    void After(std::chrono::milliseconds, std::function<void()> action) override {
        later = std::move(action);
    }
    bool ClientConnected() const override { return true; }

    // Runs what the handler left for later, as the server's timer would.
    void RunLater() {
        // The action is moved to a local before it runs because it may call Respond, which clears
        // `later`; without the move that would destroy the function while it is executing.
        std::function<void()> action = std::move(later);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly. A test
        // that checks `later` afterwards then sees that nothing is pending.
        later = nullptr;
        action();
    }

    // Empty until the handler answers, which is how the tests recognise a request that is still
    // waiting.
    std::optional<server::HttpResponse> reply;
    // An action that captures the exchange forms a reference cycle with it: the pair stays alive
    // until Respond or RunLater empties this field.
    std::function<void()> later;

  private:
    server::HttpRequest request_;
};

// Wires the API to an in-memory store and a router without sockets or threads, so a handler runs
// to its end inside Call and a store change reaches its listeners on the test's own thread.
class InboxApiTest : public ::testing::Test {
  protected:
    InboxApiTest() {
        store_.UseAccounts({"kiwi"}, 10000);
        api_.AddRoutes(router_);
        // Passes store changes on to `hub_`, the same hub `api_` is given, so that a Send or
        // SetStatus in a test can reach a list request that is still waiting.
        store_.AddListener(
            [this](const Change& change) { InboxApi::Announce(change, hub_, store_.Now()); });
    }

    std::shared_ptr<RecordingExchange> Call(const std::string& method, const std::string& target,
                                            const std::string& body = "",
                                            const std::string& host = "127.0.0.1:18480") {
        server::HttpRequest request;
        request.method = method;
        request.target = target;
        // Splits at the first question mark: "/api/v1/messages?limit=0" gives the path
        // "/api/v1/messages" and the query "limit=0". Percent escapes stay undecoded, as they
        // would arrive on the wire.
        request.path = target.substr(0, target.find('?'));
        request.query =
            target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
        request.headers = {{"host", host}};
        request.body = body;
        const server::Router::Match match = router_.Find(method, request.path);
        // Must be set before the exchange is made, because the exchange takes its own copy of the
        // request.
        request.pathParameters = match.parameters;
        // Shared ownership lets a handler keep the exchange after it returns and answer later,
        // while the test still holds it and can look at `reply`.
        auto exchange = std::make_shared<RecordingExchange>(request);
        if (match.handler) {
            (*match.handler)(exchange);
        } else {
            server::HttpResponse refusal = router_.Error(match.status, "no route");
            // Without a handler the router's own status decides: 404 for an unknown path, 405 for
            // a known path with the wrong method. HTTP wants a 405 to name the methods that are
            // allowed.
            if (match.status == 405) {
                refusal.headers.emplace_back("Allow", match.allow);
            }
            exchange->Respond(std::move(refusal));
        }
        return exchange;
    }

    // Puts a message straight into the store, past the gateway, at a price of 125 cents.
    // "601234567" is stored with the normalized number "420601234567", the form a recipient filter
    // has to match however it was typed.
    std::string Send(const std::string& recipient) {
        NewMessage message;
        message.account = "kiwi";
        message.recipient = recipient;
        message.normalizedRecipient = "420" + recipient;
        message.text = "Ahoj";
        return store_.Accept(message, 125)->id;
    }

    Store store_{StoreSettings{}};
    FaultSwitch faults_;
    EventHub hub_;
    RequestLog requests_{100};
    // Declared after the four objects it is built from, since members are initialized in
    // declaration order. They are destroyed in reverse, so the router with its handlers goes
    // first, then the API, then what it used.
    InboxApi api_{store_, faults_, requests_, hub_, AccessRule{}};
    server::Router router_;
};

TEST_F(InboxApiTest, ErrorsAreJsonObjectsWithTheirStatus) {
    // A real message makes its status URL valid, so the two 400 rows that use the id can fail only
    // because of their bodies.
    const std::string id = Send("601234567");
    const struct {
        const char* method;
        std::string target;
        std::string body;
        int status;
    } kCases[] = {
        {"GET", "/api/v1/nothing", "", 404},
        {"GET", "/api/v1/messages/0123456789ab", "", 404},
        {"DELETE", "/api/v1/messages/0123456789ab", "", 404},
        {"POST", "/api/v1/messages", "", 405},
        {"PATCH", "/api/v1/faults", "", 405},
        {"GET", "/api/v1/messages?limit=0", "", 400},
        {"GET", "/api/v1/messages?limit=x", "", 400},
        {"GET", "/api/v1/messages?wait_ms=60001", "", 400},
        {"GET", "/api/v1/messages?status=lost", "", 400},
        {"GET", "/api/v1/messages?recipient=12ab", "", 400},
        {"PUT", "/api/v1/messages/" + id + "/status", "{\"status\": \"pending\"}", 400},
        {"PUT", "/api/v1/messages/" + id + "/status", "not json", 400},
        {"PUT", "/api/v1/messages/0123456789ab/status", "{\"status\": \"delivered\"}", 404},
        {"PUT", "/api/v1/accounts/kiwi/credit", "{\"credit\": -1}", 400},
        {"PUT", "/api/v1/accounts/kiwi/credit", "{\"credit\": \"5\"}", 400},
        {"PUT", "/api/v1/accounts/nobody/credit", "{\"credit\": 5}", 404},
        {"PUT", "/api/v1/accounts/kiwi/credit", "{\"credit\": " + std::string(20000, '1') + "}",
         413},
        {"PUT", "/api/v1/faults", "{\"kind\": \"explode\"}", 400},
        {"PUT", "/api/v1/faults", "{\"kind\": \"drop\", \"count\": 0}", 400},
        {"PUT", "/api/v1/faults", "{\"kind\": \"drop\", \"probability\": 101}", 400},
        {"PUT", "/api/v1/faults", "{\"kind\": \"drop\", \"delay\": 5}", 400},
    };
    for (const auto& c : kCases) {
        // Forty characters of the body are enough to name the row and keep the 20000-digit one out
        // of the output.
        SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body.substr(0, 40));
        const auto exchange = Call(c.method, c.target, c.body);
        ASSERT_TRUE(exchange->reply);
        EXPECT_EQ(exchange->reply->status, c.status);
        // With exceptions off, a body that is not JSON becomes a discarded value. It is not an
        // object, so the next line stops the test and prints the raw body.
        const json body = json::parse(exchange->reply->body, nullptr, false);
        ASSERT_TRUE(body.is_object()) << exchange->reply->body;
        EXPECT_TRUE(body["error"].is_string()) << exchange->reply->body;
    }
    EXPECT_FALSE(faults_.Get()) << "no refused rule was set";
    // Only the one Send was charged, leaving 9875; the refused credit changes altered nothing.
    EXPECT_EQ(store_.Accounts()[0].credit, 10000 - 125);
}

TEST_F(InboxApiTest, AHostThatIsNotLoopbackIsRefused) {
    // The request is the same in both loops, so the Host header alone decides the answer. The last
    // value is an empty header.
    for (const char* host : {"evil.example:18480", "10.0.0.1", ""}) {
        EXPECT_EQ(Call("GET", "/api/v1/messages", "", host)->reply->status, 400) << host;
    }
    // The port is not compared: another port and no port at all are both accepted.
    for (const char* host : {"localhost:1", "[::1]:18480", "127.0.0.1"}) {
        EXPECT_EQ(Call("GET", "/api/v1/messages", "", host)->reply->status, 200) << host;
    }
}

TEST_F(InboxApiTest, SteersStatusCreditAndFaultsAndListsWhatMatches) {
    const std::string first = Send("601234567");
    // Differs from the first number only in its last digit, so a filter that ignored or shortened
    // the number would count two.
    Send("601234568");
    // In a query "%2B" is a plus sign and "+" is a space, so the filter reads "+420 601 234 567"
    // and has to match the stored 420601234567.
    const json list =
        json::parse(Call("GET", "/api/v1/messages?recipient=%2B420+601+234+567")->reply->body);
    EXPECT_EQ(list["total"], 1);
    EXPECT_EQ(list["messages"][0]["id"], first);
    EXPECT_EQ(list["messages"][0]["status"], "pending");
    EXPECT_TRUE(list["messages"][0]["delivered_at"].is_null());

    const auto delivered =
        Call("PUT", "/api/v1/messages/" + first + "/status", R"({"status": "delivered"})");
    EXPECT_EQ(delivered->reply->status, 200);
    EXPECT_EQ(json::parse(delivered->reply->body)["status"], "delivered");
    EXPECT_EQ(json::parse(Call("GET", "/api/v1/messages?status=delivered")->reply->body)["total"],
              1);

    EXPECT_EQ(Call("PUT", "/api/v1/accounts/kiwi/credit", R"({"credit": 5.5})")->reply->status,
              200);
    // The API takes 5.5 as a decimal amount while the store counts cents, hence 550.
    EXPECT_EQ(store_.Accounts()[0].credit, 550);
    const json accounts = json::parse(Call("GET", "/api/v1/accounts")->reply->body);
    EXPECT_EQ(accounts, json::parse(R"([{"login": "kiwi", "credit": 5.5, "messages": 2}])"));

    const auto set = Call(
        "PUT", "/api/v1/faults",
        R"({"kind": "stall", "count": 2, "probability": 50, "account": "kiwi", "delay_ms": 10})");
    // Compared as parsed JSON, so neither the order of the keys nor the spacing matters.
    EXPECT_EQ(
        json::parse(set->reply->body),
        json::parse(
            R"({"kind": "stall", "count": 2, "probability": 50, "account": "kiwi", "delay_ms": 10})"));
    EXPECT_EQ(faults_.Get()->kind, FaultKind::Stall);
    EXPECT_EQ(Call("DELETE", "/api/v1/faults")->reply->status, 204);
    // With no rule set, the answer is still an object, with a null kind, rather than a 404.
    EXPECT_EQ(json::parse(Call("GET", "/api/v1/faults")->reply->body)["kind"], nullptr);

    EXPECT_EQ(Call("DELETE", "/api/v1/messages/" + first)->reply->status, 204);
    EXPECT_EQ(Call("GET", "/api/v1/messages/" + first)->reply->status, 404);
    // Removes the second message too, so "latest" has nothing to name and answers 404.
    EXPECT_EQ(Call("DELETE", "/api/v1/messages")->reply->status, 204);
    EXPECT_EQ(Call("GET", "/api/v1/messages/latest")->reply->status, 404);
}

TEST_F(InboxApiTest, AWaitingListAnswersAtTheFirstMatchOrWhenTheTimeIsUp) {
    // The handler returns without a reply instead of blocking; the later calls on this same thread
    // are what complete it.
    const auto waiting = Call("GET", "/api/v1/messages?recipient=601234567&wait_ms=5000");
    EXPECT_FALSE(waiting->reply) << "nothing matches yet";
    Send("601999999");
    EXPECT_FALSE(waiting->reply) << "another recipient";
    const std::string id = Send("601234567");
    ASSERT_TRUE(waiting->reply);
    EXPECT_EQ(json::parse(waiting->reply->body)["messages"][0]["id"], id);

    const auto byStatus = Call("GET", "/api/v1/messages?status=delivered&wait_ms=5000");
    EXPECT_FALSE(byStatus->reply) << "nothing delivered yet";
    // The message already existed when the list began to wait, so it is the change of status that
    // makes it match.
    store_.SetStatus(id, DeliveryStatus::Delivered);
    ASSERT_TRUE(byStatus->reply) << "a decided status is a match too";
    EXPECT_EQ(json::parse(byStatus->reply->body)["messages"][0]["id"], id);

    const auto timedOut = Call("GET", "/api/v1/messages?recipient=602000000&wait_ms=10");
    ASSERT_FALSE(timedOut->reply);
    // Checked first because calling an empty std::function throws.
    ASSERT_TRUE(timedOut->later);
    // Stands in for the time limit, so the test does not really wait. Running out of time gives an
    // ordinary empty list, not an error.
    timedOut->RunLater();
    ASSERT_TRUE(timedOut->reply);
    EXPECT_EQ(json::parse(timedOut->reply->body)["total"], 0);
}

}  // namespace
}  // namespace kalvex::sandbox::inbox
