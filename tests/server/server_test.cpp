// The server layer on its own, with a small router of test
// handlers: every reply operation of an exchange, a connection taken over,
// pipelining, the limits and deadlines, the connection cap, a second
// listener, and stopping. The
// server runs in this process on ephemeral ports; clients are raw sockets,
// so the bytes on the wire are what the tests see.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "pki.h"
#include "raw_client.h"
#include "server/server.h"

namespace kalvex::server {
namespace {

using std::chrono::milliseconds;
using test::RawClient;

// Starts a Server on its own thread with a router of small handlers, sends it raw bytes through
// RawClient and judges the bytes that come back and the records it logs. Handlers and the log
// callback leave what they see in fields of the fixture under one mutex, and the tests wait on a
// condition variable for it. Each test calls Start first; Stop runs at the latest in the fixture's
// destructor. Deadlines are cut to 300 ms so that their expiry can be watched, while waits are
// bounded at 5 seconds.
constexpr milliseconds kShort{300};  // the deadlines of these tests
constexpr milliseconds kWait{5000};  // bounds only, so that a fault fails instead of hanging

// Writes a whole request with a matching Content-Length. Each field in `extraFields` has to bring
// its own line end, since it is pasted in between Host and Content-Length. Chunked requests are
// therefore written out by hand where they are needed.
std::string Post(const std::string& target, const std::string& body = "",
                 const std::string& extraFields = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\n" + extraFields +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// `outcome` is what the request's log record carries later on; it is no part of the answer sent to
// the client.
HttpResponse Text(int status, std::string body, std::string outcome = "") {
    HttpResponse response;
    response.status = status;
    response.contentType = "text/plain";
    response.body = std::move(body);
    response.logOutcome = std::move(outcome);
    return response;
}

// A request without `ms` counts as 0; a value that is no number makes std::stoi throw inside the
// handler.
milliseconds MillisecondsOf(const HttpRequest& request) {
    return milliseconds(std::stoi(request.QueryValue("ms").value_or("0")));
}

// The bodies of the complete answers in `bytes`, in order.
std::vector<std::string> Bodies(std::string_view bytes) {
    std::vector<std::string> bodies;
    // The loop goes on only while a complete answer is left, so the searches below find their
    // marks, and a partial answer at the end is ignored.
    while (test::CompleteAnswers(bytes) > 0) {
        const std::size_t headEnd = bytes.find("\r\n\r\n");
        const std::string head(bytes.substr(0, headEnd));
        const std::size_t field = head.find("Content-Length: ");
        // 16 is the length of "Content-Length: ", so parsing starts at the first digit; strtoul
        // stops by itself at the line end.
        const std::size_t length = std::strtoul(head.c_str() + field + 16, nullptr, 10);
        bodies.emplace_back(bytes.substr(headEnd + 4, length));
        // Drops the head, the 4 bytes of the blank line and the body, which leaves the next answer
        // at the front.
        bytes.remove_prefix(headEnd + 4 + length);
    }
    return bodies;
}

class ServerTest : public ::testing::Test {
  protected:
    ~ServerTest() override {
        // The server stops first so that no handler can add to replyThreads_ during the loop. Each
        // thread must then be joined, since destroying a joinable std::thread ends the process.
        Stop();
        for (std::thread& thread : replyThreads_) {
            thread.join();
        }
    }

    // The third argument of Add is the name that appears as the route in the log. Between them the
    // handlers reply at once, late, from another thread, by stream, by taking the connection over,
    // or not at all.
    Router TestRouter() {
        Router router;
        router.Add("POST", "/respond", "respond", [](const std::shared_ptr<Exchange>& exchange) {
            const HttpRequest& request = exchange->Request();
            HttpResponse response =
                Text(201, "body=" + request.body + " q=" + request.QueryValue("q").value_or("-"),
                     "answered");
            response.headers.emplace_back("X-Test", "yes");
            exchange->Respond(std::move(response));
        });
        router.Add("POST", "/after", "after", [](const std::shared_ptr<Exchange>& exchange) {
            const milliseconds delay = MillisecondsOf(exchange->Request());
            exchange->RespondAfter(delay, Text(200, "after " + std::to_string(delay.count())));
        });
        router.Add("POST", "/later", "later", [](const std::shared_ptr<Exchange>& exchange) {
            // The action holds the exchange, which keeps it alive after the handler has returned.
            // If the action is dropped without running, no reply is ever made.
            exchange->After(MillisecondsOf(exchange->Request()),
                            [exchange] { exchange->Respond(Text(200, "later")); });
        });
        router.Add("POST", "/thread", "thread", [this](const std::shared_ptr<Exchange>& exchange) {
            // The thread owns a reference to the exchange, so the reply can come after the handler
            // has returned. The fixture joins the thread at its end.
            replyThreads_.emplace_back([exchange] {
                std::this_thread::sleep_for(milliseconds(20));
                exchange->Respond(Text(200, "from a thread"));
            });
        });
        // The connection taken over, and then closed, let go or held.
        router.Add("POST", "/take-close", "take-close",
                   [](const std::shared_ptr<Exchange>& exchange) {
                       exchange->TakeOver([](std::shared_ptr<TakenConnection> connection) {
                           connection->Log(0, "taken");
                           connection->Close();
                       });
                   });
        router.Add("POST", "/take-let-go", "take-let-go",
                   [](const std::shared_ptr<Exchange>& exchange) {
                       // The connection is dropped as soon as this function returns; the server is
                       // then expected to close it.
                       exchange->TakeOver([](std::shared_ptr<TakenConnection>) {});
                   });
        router.Add("POST", "/take-hold", "take-hold",
                   [](const std::shared_ptr<Exchange>& exchange) {
                       exchange->TakeOver(
                           [](std::shared_ptr<TakenConnection> connection) { connection->Hold(); });
                   });
        router.Add("POST", "/stream", "stream", [this](const std::shared_ptr<Exchange>& exchange) {
            // stream_ and held_ are set under one lock, so a test that WaitForHeld has woken finds
            // the stream that belongs to the exchange.
            std::lock_guard<std::mutex> lock(mutex_);
            stream_ = exchange->OpenStream(Text(200, "", "streaming"));
            held_ = exchange;
            changed_.notify_all();
        });
        router.Add("POST", "/hold", "hold", [this](const std::shared_ptr<Exchange>& exchange) {
            std::lock_guard<std::mutex> lock(mutex_);
            held_ = exchange;
            changed_.notify_all();
        });
        // Keeps no reference, so the exchange goes away without a reply, which the server has to
        // answer with 500.
        router.Add("POST", "/forget", "forget", [](const std::shared_ptr<Exchange>&) {});
        router.Add("POST", "/throw", "throw", [](const std::shared_ptr<Exchange>&) {
            throw std::runtime_error("handler fault");
        });
        router.Add("GET", "/get-only", "get-only", [](const std::shared_ptr<Exchange>& exchange) {
            exchange->Respond(Text(200, "got"));
        });
        router.Add("GET", "/stream-later", "stream-later",
                   [](const std::shared_ptr<Exchange>& exchange) {
                       auto stream = exchange->OpenStream(Text(200, "", "streaming"));
                       stream->Write("data: first\n\n");
                       // The action's copy keeps the stream alive for the 300 ms until the late
                       // piece is written.
                       exchange->After(milliseconds(300), [stream] {
                           stream->Write("data: late\n\n");
                           stream->Close();
                       });
                   });
        router.Add("GET", "/items/{id}/status", "item-status",
                   [](const std::shared_ptr<Exchange>& exchange) {
                       const HttpRequest& request = exchange->Request();
                       exchange->Respond(Text(
                           200, "id=" + std::string(request.PathParameter("id").value_or("-"))));
                   });
        // Only DELETE is registered for this path, which gives the router test a 405 whose Allow
        // field names a single method.
        router.Add("DELETE", "/items/{id}", "item", [](const std::shared_ptr<Exchange>& exchange) {
            exchange->Respond(Text(204, ""));
        });
        // The star stands for any leading path: /deep/path/x.asp ends up here.
        router.Add("POST", "*/x.asp", "x.asp", [](const std::shared_ptr<Exchange>& exchange) {
            exchange->Respond(Text(200, "suffix"));
        });
        return router;
    }

    // Starts the server with `limits` and the test router; `tls` adds TLS;
    // with `second`, a second, plain listener on localhost (secondPort_).
    void Start(ServerLimits limits = ShortLimits(), bool tls = false,
               std::optional<Router> second = std::nullopt) {
        server_ = std::make_unique<Server>(
            limits,
            [this](const RequestRecord& record) {
                // The server calls this from its own threads, so the record is added under the
                // lock that Log() takes.
                std::lock_guard<std::mutex> lock(mutex_);
                log_.push_back(record);
                changed_.notify_all();
            },
            2);
        // Stays null for plain HTTP. TlsContext() also sets caFile_, so the listener and Client()
        // switch to TLS together.
        std::shared_ptr<boost::asio::ssl::context> context;
        if (tls) {
            context = TlsContext();
        }
        // Port 0 lets the system choose a free port, and AddListener returns the one chosen. It is
        // known before Run starts, so a test can connect as soon as Start returns.
        port_ = server_->AddListener("127.0.0.1", 0, TestRouter(), context);
        if (second) {
            secondPort_ = server_->AddListener("localhost", 0, std::move(*second));
        }
        // Run() does not return until the server is stopped, so it needs a thread of its own.
        runner_ = std::thread([this] { server_->Run(); });
    }

    // Shortens the four deadlines only; the limits on sizes and on the number of connections keep
    // their defaults.
    static ServerLimits ShortLimits() {
        ServerLimits limits;
        limits.handshake = kShort;
        limits.head = kShort;
        limits.body = kShort;
        limits.idle = kShort;
        return limits;
    }

    // Makes a CA and a server certificate for localhost, writes them to a directory of this
    // fixture and loads the server's pair. The CA file stays on disk until Stop(), because each
    // later Client() call verifies against it.
    std::shared_ptr<boost::asio::ssl::context> TlsContext() {
        const pki::Credentials ca = pki::MakeCa("Server Test CA");
        pki::ServerCertSpec spec;
        spec.dnsNames = {"localhost"};
        const pki::Credentials server = pki::MakeServerCert(ca, spec);
        // The process id keeps test processes that run at once apart, and the address of the
        // fixture keeps fixtures within one process apart.
        dir_ = std::filesystem::temp_directory_path() /
               ("kalvex-server-test-" + std::to_string(getpid()) + "-" +
                std::to_string(reinterpret_cast<std::uintptr_t>(this)));
        std::filesystem::create_directories(dir_);
        caFile_ = (dir_ / "ca.pem").string();
        pki::WriteFile(caFile_, ca.certPem, false);
        pki::WriteFile((dir_ / "server.pem").string(), server.certPem, false);
        pki::WriteFile((dir_ / "server.key").string(), server.keyPem, true);
        auto context =
            MakeTlsContext((dir_ / "server.pem").string(), (dir_ / "server.key").string());
        // The key file can go at this point because MakeTlsContext has already read it; deleting
        // it any earlier would make the loading fail.
        std::filesystem::remove_all(dir_ / "server.key");
        return context;
    }

    // Stops the server; how long Run() took to return after Stop().
    milliseconds Stop() {
        // Before Start, or after an earlier Stop, there is no thread to join. This lets a test
        // call Stop itself and the destructor call it again.
        if (!runner_.joinable()) {
            return milliseconds(0);
        }
        const auto start = std::chrono::steady_clock::now();
        server_->Stop();
        runner_.join();
        if (!dir_.empty()) {
            std::filesystem::remove_all(dir_);
        }
        return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
    }

    // Connects to the first listener in the mode Start chose. Tests of the second listener call
    // RawClient::Connect with secondPort_ instead.
    std::unique_ptr<RawClient> Client() {
        auto client = RawClient::Connect(port_, caFile_);
        EXPECT_TRUE(client);
        return client;
    }

    // Returns null if no handler has stored an exchange within kWait. held_ keeps its value, so a
    // test must reset it before waiting for another exchange, or it gets the old one back at once.
    std::shared_ptr<Exchange> WaitForHeld() {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, kWait, [this] { return held_ != nullptr; });
        return held_;
    }

    // The log once it has `count` records (it is written once an answer
    // is out, so it may trail the client's read a little).
    std::vector<RequestRecord> Log(std::size_t count) {
        std::unique_lock<std::mutex> lock(mutex_);
        // On a timeout the shorter log is returned, so callers check its size before they index
        // it.
        changed_.wait_for(lock, kWait, [&] { return log_.size() >= count; });
        return log_;
    }

    int port_ = 0;
    int secondPort_ = 0;
    std::string caFile_;  // "" : plain HTTP
    std::filesystem::path dir_;
    std::unique_ptr<Server> server_;
    std::thread runner_;
    std::vector<std::thread> replyThreads_;

    // Handlers and the log callback write log_, held_ and stream_ under this mutex and then signal
    // changed_.
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RequestRecord> log_;
    std::shared_ptr<Exchange> held_;
    std::shared_ptr<ResponseStream> stream_;
};

TEST_F(ServerTest, RoutesAndAnswersWithStatusFieldsAndBodyAndLogsNoTarget) {
    Start();
    auto client = Client();
    // Four requests in one write: a hit with a query to decode, an unknown path, a path known only
    // for GET, and a match by suffix. The password in two targets serves the log check at the end.
    ASSERT_TRUE(client->Send(Post("/respond?q=a%20b&password=hidden", "hello") +
                             Post("/nothing?password=hidden") + Post("/get-only") +
                             Post("/deep/path/x.asp")));
    const RawClient::Received got = client->ReadAnswers(4, kWait);
    ASSERT_EQ(test::CompleteAnswers(got.bytes), 4) << got.bytes;
    EXPECT_EQ(got.bytes.rfind("HTTP/1.1 201 Created\r\n", 0), 0u) << got.bytes;
    EXPECT_NE(got.bytes.find("X-Test: yes\r\n"), std::string::npos);
    EXPECT_NE(got.bytes.find("Content-Type: text/plain\r\n"), std::string::npos);
    // The body shows the query value decoded, %20 having become a space.
    EXPECT_EQ(Bodies(got.bytes)[0], "body=hello q=a b");
    EXPECT_NE(got.bytes.find("HTTP/1.1 404 "), std::string::npos);
    EXPECT_NE(got.bytes.find("HTTP/1.1 405 "), std::string::npos);
    EXPECT_EQ(Bodies(got.bytes)[3], "suffix");
    EXPECT_FALSE(got.closed);

    const std::vector<RequestRecord> log = Log(4);
    ASSERT_EQ(log.size(), 4u);
    EXPECT_EQ(log[0].method, "POST");
    EXPECT_EQ(log[0].route, "respond");
    EXPECT_EQ(log[0].status, 201);
    EXPECT_EQ(log[0].outcome, "answered");
    // A request that matched no route is logged under "-", so its path does not reach the log.
    EXPECT_EQ(log[1].route, "-");
    EXPECT_EQ(log[1].status, 404);
    EXPECT_EQ(log[2].status, 405);
    EXPECT_EQ(log[3].route, "x.asp");
    for (const RequestRecord& record : log) {
        EXPECT_EQ(record.outcome.find("hidden"), std::string::npos);
    }
}

TEST_F(ServerTest, RouterMatchesSegmentsAnswersHeadFromGetAndNamesTheAllowedMethods) {
    Router router = TestRouter();
    // Replaces the wording of error answers for this router only; the first listener gets its own
    // TestRouter without it.
    router.SetErrorFormat([](int status, std::string_view words) {
        return Text(status, "{\"error\": \"" + std::string(words) + "\"}");
    });
    Start(ShortLimits(), false, std::move(router));
    // The path is split into segments before it is decoded, so a%2Fb%20c stays one segment and
    // gives the id "a/b c". HEAD reports the length that GET would send: "id=7" is 4 bytes. An
    // empty segment or a broken escape matches no route and gives 404, not 405.
    const struct {
        const char* request;
        const char* status;  // the start of the answer
        const char* has;     // in the answer
    } kCases[] = {
        {"GET /items/a%2Fb%20c/status HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 ",
         "\r\n\r\nid=a/b c"},
        {"HEAD /items/7/status HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 ",
         "Content-Length: 4\r\n"},
        {"PUT /items/7/status HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 ",
         "Allow: GET, HEAD\r\n"},
        {"GET /items/7 HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 ", "Allow: DELETE\r\n"},
        {"GET /items//status HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 ",
         "{\"error\": \"not found\"}"},
        {"GET /items/7/status/more HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 ", ""},
        {"GET /items/%zz/status HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 404 ", ""},
        {"TRACE /items/7/status HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 405 ",
         "{\"error\": \"method not allowed\"}"},
    };
    for (const auto& row : kCases) {
        auto client = RawClient::Connect(secondPort_);
        ASSERT_TRUE(client);
        ASSERT_TRUE(client->Send(row.request));
        const RawClient::Received got = client->ReadAnswers(1, kWait);
        EXPECT_EQ(got.bytes.rfind(row.status, 0), 0u) << row.request << got.bytes;
        EXPECT_NE(got.bytes.find(row.has), std::string::npos) << row.request << got.bytes;
        if (std::string_view(row.request).substr(0, 4) == "HEAD") {
            // Despite the Content-Length of 4, nothing may follow the blank line of an answer to
            // HEAD.
            EXPECT_EQ(got.bytes.substr(got.bytes.find("\r\n\r\n") + 4), "") << got.bytes;
        }
    }
    // The server's own refusals are worded by the router too.
    auto client = RawClient::Connect(secondPort_);
    ASSERT_TRUE(client);
    // One byte over the limit of 65536. The server refuses this itself and not a handler, yet the
    // words must come in the router's format.
    ASSERT_TRUE(client->Send(Post("/respond", std::string(64 * 1024 + 1, 'b'))));
    const RawClient::Received got = client->ReadAnswers(1, kWait);
    EXPECT_NE(got.bytes.find("{\"error\": \"request body too large\"}"), std::string::npos)
        << got.bytes;
}

// A reply made later is answered however the client ends its side: kept
// alive, "Connection: close", HTTP/1.0 or a half-close (then the connection
// closes). A stream under a half-close sends what it holds and ends.
TEST_F(ServerTest, DeferredRepliesAreAnsweredHoweverTheClientEndsItsSide) {
    Start();
    const struct {
        const char* what;
        // The request ends with its version so that the loop can swap that and append fields
        // before closing the head.
        std::string request;  // up to the end of the request line
        std::string extraFields;
        const char* body;  // of the answer
    } kReplies[] = {
        {"RespondAfter", "POST /after?ms=150 HTTP/1.1", "Content-Length: 0\r\n", "after 150"},
        {"After, then Respond", "POST /later?ms=150 HTTP/1.1", "Content-Length: 0\r\n", "later"},
        {"from another thread", "POST /thread HTTP/1.1", "Content-Length: 0\r\n", "from a thread"},
        {"a stream written later", "GET /stream-later HTTP/1.1", "",
         "data: first\n\ndata: late\n\n"},
    };
    enum class End { KeepAlive, ConnectionClose, Http10, HalfClose };
    const struct {
        const char* what;
        End end;
    } kEnds[] = {{"keep-alive", End::KeepAlive},
                 {"Connection: close", End::ConnectionClose},
                 {"HTTP/1.0", End::Http10},
                 {"half-close", End::HalfClose}};
    for (const auto& reply : kReplies) {
        for (const auto& end : kEnds) {
            SCOPED_TRACE(std::string(reply.what) + ", " + end.what);
            std::string request = reply.request;
            if (end.end == End::Http10) {
                // Overwrites the last three characters, turning HTTP/1.1 into HTTP/1.0.
                request.replace(request.size() - 3, 3, "1.0");
            }
            request += "\r\nHost: x\r\n" + reply.extraFields;
            if (end.end == End::ConnectionClose) {
                request += "Connection: close\r\n";
            }
            request += "\r\n";
            auto client = Client();
            ASSERT_TRUE(client->Send(request));
            if (end.end == End::HalfClose) {
                // Ends only the sending direction; the client can still read the answer that is
                // made later.
                client->CloseSending();
            }
            // A stream carries no Content-Length, so its end shows only in the connection closing;
            // it is read until then and not by counting answers.
            const bool stream = std::string_view(reply.what) == "a stream written later";
            const RawClient::Received got =
                stream ? client->Read(kWait) : client->ReadAnswers(1, kWait);
            ASSERT_NE(got.bytes.find("\r\n\r\n"), std::string::npos) << got.bytes;
            const std::string body = got.bytes.substr(got.bytes.find("\r\n\r\n") + 4);
            if (stream && end.end == End::HalfClose) {
                // The second piece would come 300 ms later. With the client's side ended, the
                // stream finishes with what it had, so that piece is missing.
                EXPECT_EQ(body, "data: first\n\n");
            } else {
                EXPECT_EQ(body, reply.body);
            }
            // A stream closes the connection in every case; the other replies leave it open only
            // under plain keep-alive.
            const bool closes = stream || end.end != End::KeepAlive;
            // Where the connection should stay open, 100 ms is long enough to look and still
            // shorter than the idle limit of 300 ms, which would close it for another reason.
            EXPECT_EQ(got.closed || client->Read(milliseconds(closes ? 5000 : 100)).closed, closes);
        }
    }
}

TEST_F(ServerTest, PipelinedRequestsAreAnsweredInTheirOrderWhicheverIsReadyFirst) {
    Start();
    auto client = Client();
    // The first answer is ready last, after 200 ms, and the final one at once; the later answers
    // have to wait for it, as HTTP/1.1 demands.
    ASSERT_TRUE(client->Send(Post("/after?ms=200") + Post("/thread") + Post("/later?ms=50") +
                             Post("/respond", "x")));
    const RawClient::Received got = client->ReadAnswers(4, kWait);
    EXPECT_EQ(Bodies(got.bytes),
              (std::vector<std::string>{"after 200", "from a thread", "later", "body=x q=-"}))
        << got.bytes;
    // Many requests on one kept-alive connection.
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(client->Send(Post("/respond", std::to_string(i))));
        const RawClient::Received one = client->ReadAnswers(1, kWait);
        ASSERT_EQ(Bodies(one.bytes),
                  std::vector<std::string>{"body=" + std::to_string(i) + " q=-"});
    }
}

TEST_F(ServerTest, AnExchangeLeftWithoutAReplyOrAFailingHandlerIsAnswered500) {
    Start();
    auto client = Client();
    // The third request checks that the connection goes on being served after two failures.
    ASSERT_TRUE(client->Send(Post("/forget") + Post("/throw") + Post("/respond")));
    const RawClient::Received got = client->ReadAnswers(3, kWait);
    ASSERT_EQ(test::CompleteAnswers(got.bytes), 3) << got.bytes;
    EXPECT_EQ(got.bytes.rfind("HTTP/1.1 500 ", 0), 0u) << got.bytes;
    // Starting at 10 skips the answer found at position 0, so this needs a second 500.
    EXPECT_NE(got.bytes.find("HTTP/1.1 500 ", 10), std::string::npos) << got.bytes;
    EXPECT_NE(got.bytes.find("HTTP/1.1 201 "), std::string::npos) << got.bytes;
}

TEST_F(ServerTest, TakenConnectionIsTheHandlersAfterTheEarlierAnswersAndClosedWhenLetGo) {
    Start();
    for (const char* target : {"/take-close", "/take-let-go"}) {
        SCOPED_TRACE(target);
        auto client = Client();
        // Only the first request is answered: the target's handler takes the connection, and the
        // request behind it is never served. That is why exactly one complete answer is expected.
        ASSERT_TRUE(client->Send(Post("/respond") + Post(target) + Post("/respond")));
        const RawClient::Received got = client->Read(kWait);
        EXPECT_EQ(test::CompleteAnswers(got.bytes), 1) << got.bytes;
        EXPECT_TRUE(got.closed);
        // The end must be an orderly close and not a reset, which could cost the client the
        // earlier answer.
        EXPECT_FALSE(got.reset);
    }
    // The first round logs "respond" and then "take-close", so the taken connection is at index 1.
    // Its status is 0 because no HTTP answer was sent, and its outcome comes from connection->Log.
    const std::vector<RequestRecord> log = Log(3);
    ASSERT_GE(log.size(), 3u);
    EXPECT_EQ(log[1].route, "take-close");
    EXPECT_EQ(log[1].status, 0);
    EXPECT_EQ(log[1].outcome, "taken");
}

TEST_F(ServerTest, StreamCarriesItsPiecesUntilClosedAndSeesTheClientGo) {
    Start();
    auto client = Client();
    ASSERT_TRUE(client->Send(Post("/stream")));
    const std::shared_ptr<Exchange> exchange = WaitForHeld();
    ASSERT_TRUE(exchange);
    // Copied now, since the second request to /stream replaces stream_ further down.
    const std::shared_ptr<ResponseStream> stream = stream_;
    EXPECT_TRUE(stream->Write("data: one\n\n"));
    EXPECT_TRUE(stream->Write("data: two\n\n"));
    // Longer than the idle limit: an open stream has none.
    std::this_thread::sleep_for(kShort * 2);
    const RawClient::Received first = client->Read(milliseconds(500));
    EXPECT_FALSE(first.closed);
    // The length of a stream is unknown when its head goes out, so the head announces closing the
    // connection as the end of the body.
    EXPECT_EQ(first.bytes.find("Content-Length"), std::string::npos) << first.bytes;
    EXPECT_NE(first.bytes.find("Connection: close\r\n"), std::string::npos) << first.bytes;
    EXPECT_EQ(first.bytes.substr(first.bytes.find("\r\n\r\n") + 4), "data: one\n\ndata: two\n\n");
    EXPECT_TRUE(exchange->ClientConnected());
    stream->Close();
    EXPECT_FALSE(stream->IsOpen());
    EXPECT_TRUE(client->Read(kWait).closed);

    // A second stream whose client goes away.
    held_.reset();
    auto leaving = Client();
    ASSERT_TRUE(leaving->Send(Post("/stream")));
    // held_ was cleared above, so this can return only the new exchange, and stream_ then belongs
    // to it.
    const std::shared_ptr<Exchange> second = WaitForHeld();
    ASSERT_TRUE(second);
    const std::shared_ptr<ResponseStream> secondStream = stream_;
    leaving->Close();
    const auto end = std::chrono::steady_clock::now() + kWait;
    // The server learns of the closed client on its own threads some time later, so the test
    // polls, up to kWait.
    while (secondStream->IsOpen() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_FALSE(secondStream->IsOpen());
    EXPECT_FALSE(secondStream->Write("data: lost\n\n"));
    EXPECT_FALSE(second->ClientConnected());
}

TEST_F(ServerTest, HeldExchangeKnowsWhetherItsClientIsConnectedAndRepliesOnce) {
    Start();
    auto client = Client();
    ASSERT_TRUE(client->Send(Post("/hold")));
    const std::shared_ptr<Exchange> exchange = WaitForHeld();
    ASSERT_TRUE(exchange);
    // Held longer than the idle limit: an outstanding answer keeps the connection.
    std::this_thread::sleep_for(kShort * 2);
    EXPECT_TRUE(exchange->ClientConnected());
    // Only the first reply counts. The second text must not appear, and the late TakeOver must not
    // get to close the connection, which the short read below confirms.
    exchange->Respond(Text(200, "first"));
    exchange->Respond(Text(200, "second"));
    exchange->TakeOver([](std::shared_ptr<TakenConnection> connection) { connection->Close(); });
    const RawClient::Received got = client->ReadAnswers(1, kWait);
    EXPECT_EQ(Bodies(got.bytes), std::vector<std::string>{"first"});
    EXPECT_FALSE(client->Read(milliseconds(100)).closed);
    client->Close();
    const auto end = std::chrono::steady_clock::now() + kWait;
    held_.reset();
    auto other = Client();
    // A fresh connection is held and then left, so that ClientConnected is also seen to turn false
    // while an answer is outstanding.
    ASSERT_TRUE(other->Send(Post("/hold")));
    const std::shared_ptr<Exchange> second = WaitForHeld();
    other->Close();
    while (second->ClientConnected() && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(10));
    }
    EXPECT_FALSE(second->ClientConnected());
}

TEST_F(ServerTest, LimitsAnswerAndStopReading) {
    // 64 * 1024 = 65536 bytes, the largest body accepted; the rows below go past it and the last
    // request hits it exactly.
    const std::string atLimit(64 * 1024, 'a');
    // The head limit of 16384 bytes covers the request line and the fields together: 9000 + 9000
    // is refused although each part would fit. The chunked row sends 0x8000 twice, which makes
    // 65536, and a chunk of one more byte takes it over.
    const struct {
        const char* what;
        std::string request;
        const char* status;  // the start of the answer
    } kCases[] = {
        {"head over 16 KiB", Post("/respond", "", "X-Big: " + std::string(17000, 'h') + "\r\n"),
         "HTTP/1.1 431 "},
        {"head over 16 KiB, its line and fields under it",
         Post("/respond?q=" + std::string(9000, 'q'), "",
              "X-Big: " + std::string(9000, 'h') + "\r\n"),
         "HTTP/1.1 431 "},
        {"Content-Length over 64 KiB", Post("/respond", atLimit + "b"), "HTTP/1.1 413 "},
        {"chunked over 64 KiB",
         "POST /respond HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" +
             std::string(0x8000, 'c') + "\r\n8000\r\n" + std::string(0x8000, 'c') +
             "\r\n1\r\nc\r\n",
         "HTTP/1.1 413 "},
        {"gzip body", Post("/respond", "\x1f\x8b\x08", "Content-Encoding: gzip\r\n"),
         "HTTP/1.1 415 "},
        {"brotli body", Post("/respond", "\xce\xb2\xcf\x81", "Content-Encoding: br\r\n"),
         "HTTP/1.1 415 "},
        {"gzip transfer coding",
         "POST /respond HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n1\r\nc\r\n0"
         "\r\n\r\n",
         "HTTP/1.1 415 "},
        {"chunk line without end",
         "POST /respond HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n1;" +
             std::string(200 * 1024, 'e'),
         "HTTP/1.1 400 "},
        {"trailer without end",
         "POST /respond HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\nX-T: " +
             std::string(200 * 1024, 't'),
         "HTTP/1.1 400 "},
        {"not HTTP", "HELLO\r\n\r\n", "HTTP/1.1 400 "},
    };
    Start();
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        auto client = Client();
        // A valid request follows each bad one. If the server read on after its refusal, a second
        // complete answer would show up.
        ASSERT_TRUE(client->Send(c.request + Post("/respond")));
        const RawClient::Received got = client->Read(kWait);
        EXPECT_EQ(got.bytes.rfind(c.status, 0), 0u) << got.bytes.substr(0, 200);
        EXPECT_EQ(test::CompleteAnswers(got.bytes), 1) << "the next request is not read";
        EXPECT_TRUE(got.closed);
    }
    // Exactly 64 KiB, chunked, is accepted.
    auto client = Client();
    // The chunk size is hexadecimal: 10000 is 65536, the length of atLimit.
    ASSERT_TRUE(
        client->Send("POST /respond HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                     "10000\r\n" +
                     atLimit + "\r\n0\r\n\r\n"));
    const RawClient::Received got = client->ReadAnswers(1, kWait);
    EXPECT_EQ(got.bytes.rfind("HTTP/1.1 201 ", 0), 0u) << got.bytes.substr(0, 200);
}

TEST_F(ServerTest, DeadlinesCloseSlowAndIdleConnectionsWhileOthersAreServed) {
    Start();
    // The head row never sends its blank line, and the body row sends 3 of the 10 bytes announced,
    // so the server is left waiting in a different state each time.
    const struct {
        const char* what;
        std::string start;  // sent, then nothing more
    } kCases[] = {
        {"idle keep-alive", ""},
        {"head", "POST /respond HTTP/1.1\r\nHost: x\r\n"},
        {"body", "POST /respond HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.what);
        auto slow = Client();
        ASSERT_TRUE(slow->Send(c.start));
        auto other = Client();
        ASSERT_TRUE(other->Send(Post("/respond")));
        // Another client gets its answer while the slow connection is pending, so waiting for the
        // one does not hold up the other.
        EXPECT_EQ(test::CompleteAnswers(other->ReadAnswers(1, kWait).bytes), 1);
        const auto start = std::chrono::steady_clock::now();
        const RawClient::Received got = slow->Read(kWait);
        EXPECT_TRUE(got.closed);
        // The deadline has been running since before `start`, so only an upper bound can be
        // checked: 4 * 300 = 1200 ms.
        EXPECT_LT(std::chrono::steady_clock::now() - start, kShort * 4);
        // An expired deadline closes the connection without sending any answer.
        EXPECT_TRUE(got.bytes.empty()) << got.bytes;
    }
}

TEST_F(ServerTest, TlsHandshakeHasADeadlineAndTlsConnectionsAreServed) {
    Start(ShortLimits(), true);
    auto client = Client();
    ASSERT_TRUE(client);
    // Sent over TLS, since Start has set caFile_; both an immediate and a delayed reply pass
    // through the encrypted connection.
    ASSERT_TRUE(client->Send(Post("/respond", "tls") + Post("/after?ms=10")));
    const RawClient::Received got = client->ReadAnswers(2, kWait);
    EXPECT_EQ(Bodies(got.bytes), (std::vector<std::string>{"body=tls q=-", "after 10"}));

    auto silent = RawClient::Connect(port_);  // TCP only: no handshake ever starts
    ASSERT_TRUE(silent);
    const auto start = std::chrono::steady_clock::now();
    // The client never speaks, so it is the handshake deadline that has to close the connection.
    EXPECT_TRUE(silent->Read(kWait).closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kShort * 4);
}

TEST_F(ServerTest, ConnectionsBeyondTheCapAreClosedAtOnce) {
    ServerLimits limits = ShortLimits();
    limits.maxConnections = 2;
    // With the short idle limit the first two connections could be closed for idleness and free
    // their places before the third one arrives.
    limits.idle = milliseconds(10000);
    Start(limits);
    auto first = Client();
    auto second = Client();
    ASSERT_TRUE(first->Send(Post("/respond")) && second->Send(Post("/respond")));
    // Reading both answers first proves that the server has taken in both connections, so the cap
    // is full when the third comes.
    ASSERT_EQ(test::CompleteAnswers(first->ReadAnswers(1, kWait).bytes), 1);
    ASSERT_EQ(test::CompleteAnswers(second->ReadAnswers(1, kWait).bytes), 1);
    auto third = Client();
    // The result is ignored because the server may have closed the connection before the bytes are
    // sent.
    third->Send(Post("/respond"));
    const RawClient::Received refused = third->Read(kWait);
    EXPECT_TRUE(refused.closed);
    EXPECT_TRUE(refused.bytes.empty());

    first->Close();
    std::unique_ptr<RawClient> later;
    RawClient::Received served;
    // The closed connection leaves room once the server has seen it go.
    for (int attempt = 0; attempt < 50 && test::CompleteAnswers(served.bytes) == 0; ++attempt) {
        later = Client();
        later->Send(Post("/respond"));
        served = later->ReadAnswers(1, milliseconds(500));
    }
    EXPECT_EQ(test::CompleteAnswers(served.bytes), 1);
}

TEST_F(ServerTest, ASecondListenerServesPlainHttpWithItsOwnRouter) {
    Router pages;
    pages.Add("GET", "/page", "page", [](const std::shared_ptr<Exchange>& exchange) {
        exchange->Respond(Text(200, "page"));
    });
    Start(ShortLimits(), true, std::move(pages));
    auto page = RawClient::Connect(secondPort_);
    ASSERT_TRUE(page);
    // The second request asks for a path that only the first listener's router knows, so it must
    // get 404 here.
    ASSERT_TRUE(page->Send("GET /page HTTP/1.1\r\nHost: x\r\n\r\n" + Post("/respond")));
    const RawClient::Received got = page->ReadAnswers(2, kWait);
    ASSERT_EQ(test::CompleteAnswers(got.bytes), 2) << got.bytes;
    EXPECT_EQ(Bodies(got.bytes)[0], "page");
    EXPECT_NE(got.bytes.find("HTTP/1.1 404 "), std::string::npos);

    auto api = Client();  // the first listener, over TLS, with the test router
    ASSERT_TRUE(api && api->Send(Post("/respond")));
    EXPECT_EQ(Bodies(api->ReadAnswers(1, kWait).bytes), std::vector<std::string>{"body= q=-"});
}

TEST_F(ServerTest, StopReleasesHeldAnswersClosesEverythingAndEndsWithinASecond) {
    // The default limits replace the short ones, so that the closings below come from Stop() and
    // not from a 300 ms deadline.
    Start(ServerLimits());
    auto held = Client();
    ASSERT_TRUE(held->Send(Post("/after?ms=60000")));
    auto waiting = Client();
    ASSERT_TRUE(waiting->Send(Post("/later?ms=60000")));
    auto taken = Client();
    ASSERT_TRUE(taken->Send(Post("/take-hold")));
    auto slow = Client();
    ASSERT_TRUE(slow->Send("POST /respond HTTP/1.1\r\nHost: x\r\n"));
    // Gives the server time to take in all four requests, so that each connection is in its
    // intended state when the stop comes.
    std::this_thread::sleep_for(milliseconds(100));

    const milliseconds took = Stop();
    EXPECT_LT(took, milliseconds(1000));
    const RawClient::Received released = held->Read(kWait);
    // An answer given to RespondAfter is already complete, so the stop sends it early instead of
    // waiting out its 60 seconds.
    EXPECT_EQ(Bodies(released.bytes), std::vector<std::string>{"after 60000"});
    EXPECT_TRUE(released.closed);
    // The action of After never runs: its connection closes unanswered.
    const RawClient::Received unanswered = waiting->Read(kWait);
    EXPECT_TRUE(unanswered.closed);
    EXPECT_EQ(unanswered.bytes.find("later"), std::string::npos);
    EXPECT_TRUE(taken->Read(kWait).closed);
    EXPECT_TRUE(slow->Read(kWait).closed);
}

}  // namespace
}  // namespace kalvex::server
