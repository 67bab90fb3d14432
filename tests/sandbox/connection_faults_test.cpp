// The sandbox's transport faults on a real server in this process, with a
// raw socket client: a drop closes and a reset resets without an answer,
// after the answers to the earlier requests; a stall sends the head alone
// until the idle limit, and a stop ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "connection_faults.h"
#include "raw_client.h"
#include "server/server.h"

namespace kalvex::sandbox {
namespace {

using std::chrono::milliseconds;
using test::RawClient;

// Runs a real server on its own thread and checks what a raw client receives when a route drops,
// resets or stalls the connection. Start builds the routes, opens a listener and starts the
// thread; a test then sends requests, reads for a bounded time and checks the log. The log is
// filled by the server's callback and read by the test, so both go through one mutex and a
// condition variable. Stop must join the thread before the members that callback uses are
// destroyed.
constexpr milliseconds kShortIdle{300};
constexpr milliseconds kLongIdle{60000};  // longer than any wait here
constexpr milliseconds kWait{5000};       // bounds only, so that a fault fails instead of hanging

std::string Post(const std::string& target) {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
}

server::HttpResponse Text(int status, std::string body, std::string outcome) {
    server::HttpResponse response;
    response.status = status;
    response.contentType = "text/plain";
    response.body = std::move(body);
    response.logOutcome = std::move(outcome);
    return response;
}

class ConnectionFaultsTest : public ::testing::Test {
  protected:
    // Serves the fault routes with the idle limit `idle`.
    void Start(milliseconds idle) {
        server::ServerLimits limits;
        limits.idle = idle;
        server_ = std::make_unique<server::Server>(
            limits,
            [this](const server::RequestRecord& record) {
                std::lock_guard<std::mutex> lock(mutex_);
                log_.push_back(record);
                changed_.notify_all();
            },
            2);
        server::Router router;
        router.Add("POST", "/respond", "respond", [](std::shared_ptr<server::Exchange> exchange) {
            exchange->Respond(Text(200, "answered", "answered"));
        });
        const struct {
            const char* path;
            ConnectionFault fault;
            const char* outcome;
        } kFaults[] = {{"/drop", ConnectionFault::kDrop, "dropped"},
                       {"/reset", ConnectionFault::kReset, "reset"},
                       {"/stall", ConnectionFault::kStall, "stalled"}};
        for (const auto& route : kFaults) {
            // The name is the path without its slash: /drop gives drop. The handler runs after
            // Start has returned, so it holds copies of the fault and the outcome, not references
            // into the local table.
            router.Add("POST", route.path, route.path + 1,
                       [fault = route.fault, outcome = std::string(route.outcome)](
                           std::shared_ptr<server::Exchange> exchange) {
                           AnswerWithFault(*exchange, fault, Text(200, "never", outcome));
                       });
        }
        // Port 0 lets the system pick a free port, which is known here before the thread starts,
        // so Client can use it once Start returns.
        port_ = server_->AddListener("127.0.0.1", 0, std::move(router));
        runner_ = std::thread([this] { server_->Run(); });
    }

    ~ConnectionFaultsTest() override { Stop(); }

    void Stop() {
        // False when Start was not called or an earlier Stop has joined, so the destructor may
        // call this again after a test did.
        if (runner_.joinable()) {
            server_->Stop();
            runner_.join();
        }
    }

    std::unique_ptr<RawClient> Client() {
        auto client = RawClient::Connect(port_, "");
        EXPECT_TRUE(client);
        return client;
    }

    // The log once it has `count` records.
    std::vector<server::RequestRecord> Log(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // On a time-out this returns what has arrived, so callers check the size before they
        // index.
        changed_.wait_for(lock, kWait, [&] { return log_.size() >= count; });
        return log_;
    }

    int port_ = 0;
    std::unique_ptr<server::Server> server_;
    std::thread runner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<server::RequestRecord> log_;
};

TEST_F(ConnectionFaultsTest, DropClosesAndResetResetsWithoutAnAnswerAfterTheEarlierAnswers) {
    Start(kLongIdle);
    auto dropped = Client();
    // Three requests in one write: the first is answered, the drop ends the connection, and the
    // third must bring no answer, hence one complete answer.
    ASSERT_TRUE(dropped->Send(Post("/respond") + Post("/drop") + Post("/respond")));
    const RawClient::Received afterDrop = dropped->Read(kWait);
    EXPECT_EQ(test::CompleteAnswers(afterDrop.bytes), 1) << afterDrop.bytes;
    EXPECT_TRUE(afterDrop.closed);
    EXPECT_FALSE(afterDrop.reset);

    auto reset = Client();
    ASSERT_TRUE(reset->Send(Post("/reset")));
    const RawClient::Received afterReset = reset->Read(kWait);
    EXPECT_TRUE(afterReset.bytes.empty()) << afterReset.bytes;
    EXPECT_TRUE(afterReset.reset);

    // The records are respond, drop and reset; had the request behind the drop been handled, its
    // record would stand at index 2.
    const std::vector<server::RequestRecord> log = Log(3);
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1].status, 0);
    EXPECT_EQ(log[1].outcome, "dropped");
    EXPECT_EQ(log[2].status, 0);
    EXPECT_EQ(log[2].outcome, "reset");
}

TEST_F(ConnectionFaultsTest, StallSendsTheHeadAloneUntilTheIdleLimit) {
    Start(kShortIdle);
    auto client = Client();
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(client->Send(Post("/stall")));
    const RawClient::Received got = client->Read(kWait);
    EXPECT_TRUE(got.closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, kShortIdle);
    EXPECT_EQ(got.bytes.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << got.bytes;
    // The head announces the 5 bytes of the body "never", but the received bytes must end at the
    // blank line, without them.
    EXPECT_NE(got.bytes.find("Content-Length: 5\r\n"), std::string::npos) << got.bytes;
    EXPECT_EQ(got.bytes.substr(got.bytes.size() - 4), "\r\n\r\n") << got.bytes;
    const std::vector<server::RequestRecord> log = Log(1);
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].status, 200);
    EXPECT_EQ(log[0].outcome, "stalled");
}

// Long before the idle limit.
TEST_F(ConnectionFaultsTest, AStallEndsWhenTheClientClosesItsSideOrTheServerStops) {
    Start(kLongIdle);
    auto halfClosed = Client();
    ASSERT_TRUE(halfClosed->Send(Post("/stall")));
    halfClosed->CloseSending();
    EXPECT_TRUE(halfClosed->Read(kWait).closed);

    auto stopped = Client();
    ASSERT_TRUE(stopped->Send(Post("/stall")));
    // One record comes from each stall, written while the second is still held; without this wait
    // Stop could run before that request was handled.
    Log(2);  // its head is out
    const auto start = std::chrono::steady_clock::now();
    Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(1000));
    EXPECT_TRUE(stopped->Read(kWait).closed);
}

}  // namespace
}  // namespace kalvex::sandbox
