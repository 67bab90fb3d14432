// The inbox of the real KalvexSandbox program, steered through its JSON API
// while the client library talks to its gateway: what the library sees after
// each step, and what survives a stop or a crash of the process.
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "communicator.h"
#include "scratch_directory.h"

namespace kalvex::test {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

// Unlike kiwi's password, which equals its login, this one is distinctive: finding it in any
// output can only mean that the password itself was shown.
constexpr char kBobsPassword[] = "Bobs-s3cret-pa55";
// Accounts are given as login:password pairs separated by commas, through the environment rather
// than the command line. Tests rely on the order: kiwi is accounts[0] and bob is accounts[1].
const EnvChanges kAccounts{
    {"KALVEX_SANDBOX_ACCOUNTS", std::string("kiwi:kiwi,bob:") + kBobsPassword}};

// libcurl may deliver one body in several pieces, so each is appended. The callback must return
// the number of bytes it was given; any other value aborts the transfer.
size_t Collect(char* data, size_t size, size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

struct HttpAnswer {
    // Stays 0 when no response arrived, so a comparison with an expected status fails.
    long status = 0;
    std::string body;
    // A body that is not JSON gives a discarded value instead of an exception.
    json Json() const { return json::parse(body, nullptr, false); }
};

// One plain-HTTP request to the inbox.
HttpAnswer Http(const std::string& method, const std::string& url, const std::string& body = "") {
    HttpAnswer answer;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    // Keeps a proxy named in the environment from catching requests meant for the local process.
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
    // Longer than the longest wait_ms used here, 20000, so the sandbox's own time limit is reached
    // first.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (!body.empty()) {
        // libcurl keeps this pointer without copying the text, so `body` has to live until the
        // transfer ends. The option alone would mean POST; the custom request above still decides
        // the method that is sent.
        curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &answer.body);
    const CURLcode code = curl_easy_perform(curl);
    // The status belongs to the handle and has to be read before cleanup. The header list may be
    // freed only after the transfer, because the handle uses it until then.
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &answer.status);
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    // A failed transfer is recorded without ending the test, and the caller goes on with whatever
    // arrived.
    EXPECT_EQ(code, CURLE_OK) << method << " " << url << ": " << curl_easy_strerror(code);
    return answer;
}

// The sandbox and the library aimed at it, with short time limits so that
// a stalled answer ends the call in seconds.
class Running {
  public:
    explicit Running(std::vector<std::string> args = {}, std::string stateDir = {})
        : sandbox_(0, Args(std::move(args)), kAccounts, std::move(stateDir)) {}

    std::string Api(const std::string& path) const { return sandbox_.UiUrl() + "api/v1/" + path; }

    struct Sent {
        std::int32_t code;
        SmsInfo info;
    };
    Sent Send(const std::string& recipient, const std::string& text = "Ahoj",
              const std::string& login = "kiwi", const std::string& password = "kiwi") const {
        // A new communicator for each call, so that no object of the library carries anything from
        // one send to the next.
        Communicator communicator(Target());
        Sent sent{0, {}};
        sent.code = communicator.Send(login, password, recipient, text, &sent.info);
        return sent;
    }
    SmsInfo Report(const std::string& id) const {
        Communicator communicator(Target());
        SmsInfo info;
        // Zero is expected for unknown ids too: the gateway still answers the query, and the
        // status "-" carries the result.
        EXPECT_EQ(communicator.GetDeliveryReport("kiwi", "kiwi", id, &info), 0);
        return info;
    }
    Sandbox& Process() { return sandbox_; }

  private:
    // Static because it runs in the constructor's initializer list, before `sandbox_` exists.
    static std::vector<std::string> Args(std::vector<std::string> extra) {
        // Ten minutes before a message is delivered by itself, so within a test it stays pending
        // unless the API changes it. The extra arguments come last, and as a repeated option
        // counts by its last value, a test can override this one.
        std::vector<std::string> args{"--delivery-delay-ms", "600000"};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
    GatewayTarget Target() const {
        GatewayTarget target;
        target.xmlApiHost = "localhost";
        target.directApiHost = "localhost";
        target.port = sandbox_.Port();
        target.caFile = sandbox_.CaFile();
        target.connectTimeoutSeconds = 5;
        // The limit that turns the stall fault into a result code after two seconds. The slow
        // fault's 600 ms has to stay below it to succeed.
        target.stallTimeoutSeconds = 2;
        target.totalTimeoutSeconds = 20;
        return target;
    }

    Sandbox sandbox_;
};

TEST(InboxProcessTest, ReadyLineNamesTheInboxAndThePageIsServed) {
    Running running;
    // Ties the announced address to the announced port, with the trailing slash that Api builds
    // on.
    EXPECT_EQ(running.Process().UiUrl(),
              "http://127.0.0.1:" + std::to_string(running.Process().UiPort()) + "/");
    const HttpAnswer page = Http("GET", running.Process().UiUrl());
    EXPECT_EQ(page.status, 200);
    EXPECT_NE(page.body.find("<script src=\"/inbox.js\""), std::string::npos);
    // Fetches the script that the page was just seen to refer to, so a page whose script is not
    // served fails here.
    EXPECT_EQ(Http("GET", running.Process().UiUrl() + "inbox.js").status, 200);
    EXPECT_EQ(Http("GET", running.Process().UiUrl() + "inbox.css").status, 200);
    const HttpAnswer missing = Http("GET", running.Api("nothing"));
    EXPECT_EQ(missing.status, 404);
    EXPECT_TRUE(missing.Json()["error"].is_string()) << missing.body;
}

TEST(InboxProcessTest, WhatTheApiSteersIsWhatTheLibrarySeesNext) {
    Running running;
    // "„Ahoj“ – 5 €" in Windows-1250: the library sends these as character references.
    const Running::Sent first = running.Send("+420 601 234 567",
                                             "\x84"
                                             "Ahoj\x93 \x96 5 \x80");
    ASSERT_EQ(first.code, 0) << first.info.error;
    const json latest = Http("GET", running.Api("messages/latest")).Json();
    EXPECT_EQ(latest["id"], first.info.id);
    EXPECT_EQ(latest["account"], "kiwi");
    // The recipient is kept as typed beside the normalized form, which drops the plus sign and the
    // spaces.
    EXPECT_EQ(latest["recipient"], "+420 601 234 567");
    EXPECT_EQ(latest["normalized_recipient"], "420601234567");
    // The expected text is UTF-8: byte 0x84 of Windows-1250 is U+201E, or E2 80 9E. The literal is
    // split before "Ahoj" because a hex escape takes every hex digit that follows, and A is one.
    EXPECT_EQ(latest["text"],
              "\xE2\x80\x9E"
              "Ahoj\xE2\x80\x9C \xE2\x80\x93 5 \xE2\x82\xAC");
    // The text as it came over the wire, before the references are decoded: 8222 is 0x201E in
    // decimal.
    EXPECT_EQ(latest["received_text"], "&#8222;Ahoj&#8220; &#8211; 5 &#8364;");
    EXPECT_EQ(latest["price"], 1.25);
    // 100.00 of starting credit less the price of 1.25.
    EXPECT_EQ(latest["credit_after"], 98.75);
    EXPECT_EQ(latest["status"], "pending");
    EXPECT_TRUE(latest["delivered_at"].is_null());
    EXPECT_EQ(latest["warnings"], json::array());
    // "?" is the library's status for a message whose delivery is not yet decided.
    EXPECT_EQ(running.Report(first.info.id).status, "?");

    const struct {
        const char* what;
        const char* method;
        const char* path;  // after messages/<id>
        const char* body;
        long answer;
        const char* status;  // what GetDeliveryInfo reports next
    } kSteps[] = {
        {"forced delivery", "PUT", "/status", R"({"status": "delivered"})", 200, "1"},
        {"forced non-delivery", "PUT", "/status", R"({"status": "not_delivered"})", 200, "-"},
        {"removed message", "DELETE", "", "", 204, "-"},
    };
    // Each step gets a message of its own, so an earlier forced status cannot influence the next
    // report. A removed message reports "-", the same as one that was not delivered.
    for (const auto& step : kSteps) {
        SCOPED_TRACE(step.what);
        const Running::Sent sent = running.Send("601234567");
        ASSERT_EQ(sent.code, 0) << sent.info.error;
        EXPECT_EQ(Http(step.method, running.Api("messages/" + sent.info.id + step.path), step.body)
                      .status,
                  step.answer);
        EXPECT_EQ(running.Report(sent.info.id).status, step.status);
    }
    const json delivered = Http("GET", running.Api("messages?status=delivered")).Json();
    // Only the first step left a delivered message behind; the others are pending, not delivered
    // or removed.
    ASSERT_EQ(delivered["total"], 1);
    EXPECT_TRUE(delivered["messages"][0]["delivered_at"].is_string());

    // Credit set to zero: the next send is refused with the gateway's text.
    EXPECT_EQ(Http("PUT", running.Api("accounts/kiwi/credit"), R"({"credit": 0})").status, 200);
    const Running::Sent broke = running.Send("601234567");
    EXPECT_EQ(broke.code, 7);
    // The gateway's text reaches the caller in Windows-1250, so the two accented letters are
    // compared as single bytes.
    EXPECT_NE(broke.info.error.find("Nedostate\xE8n\xFD kredit."), std::string::npos)
        << broke.info.error;
    EXPECT_EQ(Http("PUT", running.Api("accounts/kiwi/credit"), R"({"credit": 5.00})").status, 200);
    const Running::Sent again = running.Send("601234567");
    EXPECT_EQ(again.code, 0);
    // The restored 5.00 less one price of 1.25; the refused send cost nothing.
    EXPECT_DOUBLE_EQ(again.info.credit, 3.75);
    const json accounts = Http("GET", running.Api("accounts")).Json();
    // Five sends were accepted, the first, three in the steps and this last one, and one message
    // was removed, which leaves 4. The refused send is not counted.
    EXPECT_EQ(accounts[0], json::parse(R"({"login": "kiwi", "credit": 3.75, "messages": 4})"));
    EXPECT_EQ(accounts[1]["login"], "bob");

    EXPECT_EQ(Http("DELETE", running.Api("messages")).status, 204);
    EXPECT_EQ(Http("GET", running.Api("messages")).Json()["total"], 0);
}

TEST(InboxProcessTest, EachFaultKindGivesTheLibraryItsResultCode) {
    Running running;
    // Pairs a rule with the code Send must return. The last three rows expect 0: a slow answer
    // still arrives in time, bob's rule does not concern kiwi, and a probability of 0 never
    // applies.
    const struct {
        const char* rule;
        std::int32_t code;
    } kFaults[] = {
        {R"({"kind": "http_500", "count": 1})", 500},
        {R"({"kind": "refuse", "count": 1})", 7},
        {R"({"kind": "drop", "count": 1})", 4},
        {R"({"kind": "reset", "count": 1})", 4},
        {R"({"kind": "stall", "count": 1})", 6},
        {R"({"kind": "garbage", "count": 1})", 7},
        {R"({"kind": "slow", "count": 1, "delay_ms": 600})", 0},
        {R"({"kind": "drop", "count": 1, "account": "bob"})", 0},
        {R"({"kind": "drop", "count": 1, "probability": 0})", 0},
    };
    for (const auto& fault : kFaults) {
        SCOPED_TRACE(fault.rule);
        ASSERT_EQ(Http("PUT", running.Api("faults"), fault.rule).status, 200);
        const auto start = std::chrono::steady_clock::now();
        const Running::Sent faulted = running.Send("601234567");
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_EQ(faulted.code, fault.code) << faulted.info.error;
        // Success alone would not show that the slow rule had been applied, so the time taken is
        // checked as well.
        if (std::string(fault.rule).find("slow") != std::string::npos) {
            EXPECT_GE(took, milliseconds(600));
        }
        // The rules for the other account and with probability 0 did not act on this send, so
        // their count is not used up and they are still set.
        if (std::string(fault.rule).find("\"account\"") == std::string::npos &&
            std::string(fault.rule).find("probability") == std::string::npos) {
            EXPECT_TRUE(Http("GET", running.Api("faults")).Json()["kind"].is_null())
                << "a count of 1 clears itself";
        }
        // Clears the rules that were not used up, so that the plain send below and the next row
        // start without a fault.
        Http("DELETE", running.Api("faults"));
        EXPECT_EQ(running.Send("601234567").code, 0) << "the next send is answered";
    }
    // Only the slow, the other account's and the unlikely ones were charged,
    // and the plain sends after each.
    EXPECT_EQ(Http("GET", running.Api("messages")).Json()["total"], 3 + 9);
}

TEST(InboxProcessTest, AWaitingListAndTheEventStreamHearOfTheNextMessage) {
    Running running;
    // The launch policy matters: a deferred call would start only at get(), after the send. Both
    // futures are declared after `running`, and their destructors wait for the threads, so
    // `running` outlives its use even when an assertion ends the test early.
    auto waiting = std::async(std::launch::async, [&] {
        return Http("GET", running.Api("messages?recipient=601234999&wait_ms=20000"));
    });
    // The stream: read until the message event comes.
    auto events = std::async(std::launch::async, [&] {
        std::string received;
        CURL* curl = curl_easy_init();
        const std::string url = running.Api("events");
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &received);
        // The plus sign turns the lambda into a plain function pointer. curl_easy_setopt is
        // variadic and would not convert the closure itself.
        curl_easy_setopt(
            curl, CURLOPT_WRITEFUNCTION, +[](char* data, size_t size, size_t count, void* target) {
                auto* text = static_cast<std::string*>(target);
                text->append(data, size * count);
                // Stop once one whole message event is in.
                const std::size_t at = text->find("event: message\n");
                // Returning 0 for a piece that has bytes makes libcurl abort, which is how the
                // endless stream is left. The search covers all text so far because an event may
                // arrive in pieces, and it looks for the closing blank line from `at` onward so
                // that an earlier event's does not count.
                return at != std::string::npos && text->find("\n\n", at) != std::string::npos
                           ? size_t{0}
                           : size * count;
            });
        // The result is not checked, since ending through the callback is reported as a write
        // error.
        curl_easy_perform(curl);
        curl_easy_cleanup(curl);
        return received;
    });
    // Time for both requests to reach the sandbox before the send.
    std::this_thread::sleep_for(milliseconds(300));
    const Running::Sent sent = running.Send("+420 601 234 999");
    ASSERT_EQ(sent.code, 0);
    const HttpAnswer answer = waiting.get();
    // The filter was given without prefix or spaces and still matches the number sent as "+420 601
    // 234 999".
    EXPECT_EQ(answer.Json()["messages"][0]["id"], sent.info.id) << answer.body;
    const std::string stream = events.get();
    // Searches for compact JSON: a space after the colon in the event would make this fail.
    EXPECT_NE(stream.find("\"id\":\"" + sent.info.id + "\""), std::string::npos) << stream;
}

TEST(InboxProcessTest, ADatabaseKeepsMessagesCreditsAndReportsAcrossStopAndCrash) {
    // Declared before every Running, so the directory outlives each process that has the database
    // open.
    ScratchDirectory directory;
    const std::string db = directory.Path() + "/inbox.db";
    std::string id;
    {
        Running running({"--db", db});
        const Running::Sent sent = running.Send("601234567", "Ahoj");
        ASSERT_EQ(sent.code, 0);
        id = sent.info.id;
        Http("PUT", running.Api("messages/" + id + "/status"), R"({"status": "delivered"})");
        // An exit code of 0 confirms an orderly stop, in contrast to the kill further down.
        EXPECT_EQ(running.Process().Program().Stop(), 0);
    }
    std::vector<std::string> answered;
    {
        Running running({"--db", db});
        const json message = Http("GET", running.Api("messages/" + id)).Json();
        EXPECT_EQ(message["text"], "Ahoj");
        EXPECT_EQ(message["status"], "delivered");
        // The stored credit wins over the starting amount: a restart that reset the account would
        // show 100.
        EXPECT_EQ(Http("GET", running.Api("accounts")).Json()[0]["credit"], 98.75);
        EXPECT_EQ(running.Report(id).status, "1");
        for (int i = 0; i < 5; ++i) {
            const Running::Sent sent = running.Send("601234567");
            ASSERT_EQ(sent.code, 0);
            // Only sends that were answered with 0 are collected, and those are the ones a crash
            // must not lose.
            answered.push_back(sent.info.id);
        }
        // Follows the last answer directly, so an answered message has to be in the database
        // already; nothing can be written on the way out.
        running.Process().Program().Kill();
    }
    Running running({"--db", db});
    for (const std::string& answeredId : answered) {
        EXPECT_EQ(Http("GET", running.Api("messages/" + answeredId)).status, 200) << answeredId;
    }
    // 98.75 less five times 1.25 is 92.5. These values are exact in binary, so a plain comparison
    // is enough.
    EXPECT_EQ(Http("GET", running.Api("accounts")).Json()[0]["credit"], 98.75 - 5 * 1.25);
}

TEST(InboxProcessTest, APasswordShowsNowhereInTheApiThePageOrTheLog) {
    Running running;
    const Running::Sent sent = running.Send("601234567", "Ahoj", "bob", kBobsPassword);
    ASSERT_EQ(sent.code, 0);
    // Makes bob's next send fail, so the refusal and the rule that names his account are part of
    // what is searched.
    Http("PUT", running.Api("faults"), R"({"kind": "refuse", "account": "bob"})");
    EXPECT_EQ(running.Send("601234567", "Ahoj", "bob", kBobsPassword).code, 7);
    std::string everything;
    for (const char* path : {"messages", "messages/latest", "accounts", "faults"}) {
        everything += Http("GET", running.Api(path)).body;
    }
    everything += Http("GET", running.Process().UiUrl()).body;
    // Guards the search below: if nothing had been collected, a missing password would prove
    // nothing.
    EXPECT_NE(everything.find("\"bob\""), std::string::npos) << "the login is shown";
    // Stops the process before its error output is read, so that the log is complete.
    EXPECT_EQ(running.Process().Program().Stop(), 0);
    everything += running.Process().Program().Errors();
    EXPECT_NE(everything.find("/api/v1"), std::string::npos) << "the log is in";
    EXPECT_EQ(everything.find(kBobsPassword), std::string::npos) << everything;
}

TEST(InboxProcessTest, KeepHoldsTheNewestMessagesAndForgetsTheRest) {
    Running running({"--keep", "2"});
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        ids.push_back(running.Send("601234567").info.id);
    }
    EXPECT_EQ(Http("GET", running.Api("messages")).Json()["total"], 2);
    // The first message was the oldest of three with room for two, so it was dropped when the
    // third came in.
    EXPECT_EQ(Http("GET", running.Api("messages/" + ids[0])).status, 404);
    EXPECT_EQ(running.Report(ids[0]).status, "-") << "a dropped id is unknown";
    // The newest message is still held and undecided, so "?" here differs from the "-" of a
    // forgotten id.
    EXPECT_EQ(running.Report(ids[2]).status, "?");
}

}  // namespace
}  // namespace kalvex::test
