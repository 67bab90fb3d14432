// Hostile clients against the real KalvexSandbox program, one table row
// each with the rule it must keep. In every row, while the hostile clients
// are at work, a normal client's send is still answered; and SIGTERM in the
// middle of it ends the program with status 0, its fresh state directory
// removed, in good time. The sandbox runs with short deadlines (500 ms) so
// that the rows are quick.
#include <poll.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "child_process.h"
#include "raw_client.h"

namespace kalvex::test {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

constexpr char kLogin[] = "alice";
// Letters and digits only, so that no encoding of it differs and it can
// even stand where a method would.
constexpr char kPassword[] = "Zq7hostilePw";
// Passed to the sandbox as its handshake, head, body and idle timeouts alike, so whichever phase a
// hostile client stalls in, the same limit applies.
constexpr milliseconds kDeadline{500};
// What "closed at its deadline" allows for on a loaded machine.
constexpr milliseconds kDeadlineBound{3000};
// The stop's goal is 1 s; this bound is for a loaded CI machine.
constexpr milliseconds kStopBound{5000};
constexpr milliseconds kWait{5000};

std::string Post(const std::string& target, const std::string& body,
                 const std::string& extraFields = "") {
    // Each field in extraFields must bring its own CRLF, because the text is pasted straight in
    // front of Content-Length. The length counts bytes of the body: "Ahoj" gives 4, an empty body
    // 0.
    return "POST " + target + " HTTP/1.1\r\nHost: localhost\r\n" + extraFields +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The login and password travel in the query string, which is why the test searches the log for
// both after the stop.
std::string SendTarget() {
    return std::string("/apixml30/receiver?login=") + kLogin + "&password=" + kPassword;
}

// The text goes into the XML unescaped, so callers must pass text without markup characters such
// as < or &.
std::string Message(const std::string& text = "Ahoj") {
    return "<outgoing_message><text>" + text +
           "</text><recipient>601234567</recipient></outgoing_message>";
}

// Finds the first element of that name that has no attributes and no child elements:
// "<credit>98.75</credit>" gives "98.75". An empty element gives an empty string, not nullopt. The
// name becomes part of the pattern unescaped, so it must hold no regex characters.
std::optional<std::string> Element(const std::string& text, const std::string& name) {
    std::smatch match;
    if (!std::regex_search(text, match, std::regex("<" + name + ">([^<]*)</" + name + ">"))) {
        return std::nullopt;
    }
    return match[1].str();
}

// One sandbox process per object. The constructor returns once the program has printed its ready
// line, so a test may connect at once.
class RunningSandbox {
  public:
    // Port 0 lets the system pick free ports, so runs side by side do not collide; the real port
    // is then known from the ready line alone. A missing line or an empty field throws, which
    // gtest reports as a failure of that row, and program_ is still destroyed because it was
    // already built.
    RunningSandbox()
        : program_(
              {KALVEX_SANDBOX_PATH, "--port", "0", "--ui-port", "0", "--handshake-timeout-ms", Ms(),
               "--head-timeout-ms", Ms(), "--body-timeout-ms", Ms(), "--idle-timeout-ms", Ms()},
              {{"KALVEX_SANDBOX_ACCOUNTS", std::string(kLogin) + ":" + kPassword}}) {
        const std::optional<std::string> ready = program_.ReadLine(20000);
        if (!ready || ReadyField(*ready, "port").empty() || ReadyField(*ready, "ca").empty()) {
            throw std::runtime_error("the sandbox did not start");
        }
        port_ = std::stoi(ReadyField(*ready, "port"));
        caFile_ = ReadyField(*ready, "ca");
    }

    int Port() const { return port_; }
    const std::string& CaFile() const { return caFile_; }
    // Worked out from the saved CA path rather than asked of the program, so it can still be used
    // after the stop to check that the directory is gone.
    std::filesystem::path StateDir() const { return std::filesystem::path(caFile_).parent_path(); }
    RunningProgram& Program() { return program_; }

  private:
    static std::string Ms() { return std::to_string(kDeadline.count()); }

    RunningProgram program_;
    int port_ = 0;
    std::string caFile_;
};

// One normal send over verified TLS; the answer's credit, or nullopt when
// it was not an accepted message.
std::optional<std::string> NormalSend(const RunningSandbox& sandbox) {
    auto client = RawClient::Connect(sandbox.Port(), sandbox.CaFile());
    if (!client || !client->Send(Post(SendTarget(), Message()))) {
        return std::nullopt;
    }
    const std::string answer = client->ReadAnswers(1, kWait).bytes;
    // A 200 status is not enough: the answer must also carry an <id> element to count as an
    // accepted message.
    if (answer.rfind("HTTP/1.1 200 ", 0) != 0 || !Element(answer, "id")) {
        return std::nullopt;
    }
    return Element(answer, "credit");
}

// Connections that hold on: each is opened (over TLS or plain TCP), sent
// `start`, then one byte of `dribble` every 100 ms (nothing when it is
// empty), and opened again whenever the server closes it. Records how long
// the server let each closed one live.
class HostileConnections {
  public:
    // The worker thread starts in the initializer list and uses the other members at once. The
    // sandbox is held by reference and must outlive this object.
    HostileConnections(const RunningSandbox& sandbox, int count, bool tls, std::string start,
                       std::string dribble)
        : sandbox_(sandbox),
          count_(count),
          tls_(tls),
          start_(std::move(start)),
          dribble_(std::move(dribble)),
          thread_([this] { Run(); }) {}
    // The flag must be set before the join, or the worker would loop for ever. The worker sees it
    // at its next pass, since poll waits 100 ms at most.
    ~HostileConnections() {
        stop_ = true;
        thread_.join();
    }

    // Waits until `closes` connections have been closed by the server (or
    // kWait); the longest life among them.
    milliseconds LongestLife(std::size_t closes) {
        const auto end = Clock::now() + kWait * 2;
        while (Clock::now() < end) {
            {
                // The lock lives in its own block so that it is released before the sleep and the
                // worker can add lives meanwhile.
                std::lock_guard<std::mutex> lock(mutex_);
                if (lives_.size() >= closes) {
                    return *std::max_element(lives_.begin(), lives_.end());
                }
            }
            std::this_thread::sleep_for(milliseconds(20));
        }
        // Too few closes in time gives the largest possible value, so a caller's "less than the
        // bound" check fails instead of passing on missing data.
        return milliseconds::max();
    }

  private:
    // Touched by the worker thread alone, so it needs no lock. The client is null when the connect
    // failed, and `sent` counts dribbled bytes without the start text.
    struct Connection {
        std::unique_ptr<RawClient> client;
        Clock::time_point opened;
        std::size_t sent = 0;
    };

    void Open(Connection& connection) {
        // An empty CA path asks for plain TCP. The life is counted from when Connect returns, so
        // time spent connecting is left out.
        connection.client = RawClient::Connect(sandbox_.Port(), tls_ ? sandbox_.CaFile() : "");
        connection.opened = Clock::now();
        connection.sent = 0;
        if (connection.client && !start_.empty()) {
            connection.client->Send(start_);
        }
    }

    void Run() {
        std::vector<Connection> connections(static_cast<std::size_t>(count_));
        // All connections are opened before the first poll. A close that happens meanwhile is
        // noticed later, so a recorded life is the time until the worker saw the close, which can
        // be longer than the server took.
        for (Connection& connection : connections) {
            Open(connection);
        }
        while (!stop_) {
            std::vector<pollfd> waits;
            for (const Connection& connection : connections) {
                // poll skips entries with a negative descriptor, so a failed connection keeps its
                // slot and the indexes of both vectors stay in step.
                waits.push_back({connection.client ? connection.client->Fd() : -1, POLLIN, 0});
            }
            // The timeout sets the dribble's pace, but poll returns sooner when any socket has an
            // event, so a pass can be shorter than 100 ms.
            poll(waits.data(), waits.size(), 100);
            for (std::size_t i = 0; i < connections.size(); ++i) {
                Connection& connection = connections[i];
                bool closed = !connection.client;
                // An event may mean answer bytes rather than a close, so the connection is read
                // and counts as ended only when Read says so. The bytes themselves are dropped.
                if (!closed && waits[i].revents != 0) {
                    closed = connection.client->Read(milliseconds(1)).closed;
                }
                if (!closed && !dribble_.empty()) {
                    // The dribble repeats from its start when used up: with "abcdefgh" the ninth
                    // byte is 'a' again.
                    const char byte = dribble_[connection.sent++ % dribble_.size()];
                    closed = !connection.client->Send(std::string_view(&byte, 1));
                }
                if (closed) {
                    // A connection that was never made has no life to record; it is just tried
                    // again.
                    if (connection.client) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        lives_.push_back(std::chrono::duration_cast<milliseconds>(
                            Clock::now() - connection.opened));
                    }
                    Open(connection);
                }
            }
        }
    }

    const RunningSandbox& sandbox_;
    const int count_;
    const bool tls_;
    const std::string start_;
    const std::string dribble_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<milliseconds> lives_;
    // Must stay the last member: members are built in the order of declaration, and the thread
    // uses the flag, the mutex and the list as soon as it starts.
    std::thread thread_;
};

// What a row leaves running until the stop.
using Attack = std::shared_ptr<void>;

// The name also becomes the gtest name and is searched for "pipelined" by the test, so renaming a
// row can change what is checked.
struct HostileCase {
    const char* name;
    const char* rule;
    std::function<Attack(RunningSandbox&)> run;  // starts the clients and checks the rule
};

// Keeps `count` connections that the server must close at its deadline.
Attack SlowClients(RunningSandbox& sandbox, int count, bool tls, const std::string& start,
                   const std::string& dribble) {
    // Returned still running, so that the normal send and the stop happen under load. EXPECT is
    // used because ASSERT needs a function returning void.
    auto connections = std::make_shared<HostileConnections>(sandbox, count, tls, start, dribble);
    EXPECT_LT(connections->LongestLife(static_cast<std::size_t>(count)), kDeadlineBound);
    return connections;
}

// Sends `request` and expects one answer starting with `status`, then the close.
Attack OneRefusal(RunningSandbox& sandbox, const std::string& request, const char* status) {
    auto client = RawClient::Connect(sandbox.Port(), sandbox.CaFile());
    EXPECT_TRUE(client && client->Send(request));
    if (client) {
        const RawClient::Received got = client->Read(kWait);
        // rfind with position 0 tests for a prefix: it gives 0 on a match and npos otherwise.
        EXPECT_EQ(got.bytes.rfind(status, 0), 0u) << got.bytes.substr(0, 200);
        EXPECT_TRUE(got.closed);
    }
    return nullptr;
}

// Chunked(2, 16) gives "10\r\n", sixteen x and "\r\n", twice over. The closing zero-size chunk is
// left out on purpose of the format's rules, so the body stays unfinished and more chunks can
// follow.
std::string Chunked(std::size_t chunks, std::size_t chunkBytes) {
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", chunkBytes);
    std::string body;
    for (std::size_t i = 0; i < chunks; ++i) {
        body += size + std::string(chunkBytes, 'x') + "\r\n";
    }
    return body;
}

// Byte strings that contain a zero are built with an explicit length, since a plain C string would
// end there.
const HostileCase kCases[] = {
    {"slowloris on the TLS handshake", "closed at the handshake deadline",
     [](RunningSandbox& s) -> Attack {
         // A ClientHello's record header and the first bytes of its body,
         // then one byte at a time.
         return SlowClients(s, 8, false, std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc", 9),
                            std::string(16, '\x03'));
     }},
    {"slowloris on the head", "closed at the head deadline",
     [](RunningSandbox& s) -> Attack {
         // The head has no closing blank line and the dribble adds no line break, so it can never
         // be complete and the deadline must end it.
         return SlowClients(s, 8, true,
                            "POST " + SendTarget() + " HTTP/1.1\r\nX-Slow: ", "abcdefgh");
     }},
    {"slowloris on the body", "closed at the body deadline",
     [](RunningSandbox& s) -> Attack {
         // The dribble repeats 18 bytes towards a promised 1000, far more than it can deliver
         // within the deadline at its usual pace.
         return SlowClients(s, 8, true,
                            "POST " + SendTarget() + " HTTP/1.1\r\nContent-Length: 1000\r\n\r\n",
                            "<outgoing_message>");
     }},
    {"500 silent TCP connections", "others are served; each closed at the handshake deadline",
     [](RunningSandbox& s) -> Attack { return SlowClients(s, 500, false, "", ""); }},
    {"chunked body over the limit", "413, reading stops, nothing charged",
     [](RunningSandbox& s) -> Attack {
         auto client = RawClient::Connect(s.Port(), s.CaFile());
         EXPECT_TRUE(client);
         if (!client) {
             return Attack();
         }
         client->Send("POST " + SendTarget() +
                      " HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: chunked\r\n\r\n" +
                      Chunked(3, 32 * 1024));
         const RawClient::Received got = client->ReadAnswers(1, kWait);
         EXPECT_EQ(got.bytes.rfind("HTTP/1.1 413 ", 0), 0u) << got.bytes.substr(0, 200);
         // Up to 50 MB more: the server has stopped reading and closes.
         const std::string more = Chunked(16, 64 * 1024);
         std::size_t sent = 0;
         // Each round sends 1,048,720 bytes: 16 chunks of 65,536 plus 9 bytes of framing each.
         // Bytes that merely sit in socket buffers count as sent, so some rounds succeed even
         // after the server stops reading. The bound below allows 15 rounds; 16 would exceed it.
         while (sent < 50u * 1024 * 1024 && client->Send(more)) {
             sent += more.size();
         }
         EXPECT_LT(sent, 16u * 1024 * 1024);
         return Attack();
     }},
    {"gzip body", "415, never decompressed, nothing charged",
     [](RunningSandbox& s) -> Attack {
         return OneRefusal(s,
                           Post(SendTarget(), std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00", 8),
                                "Content-Encoding: gzip\r\n"),
                           "HTTP/1.1 415 ");
     }},
    {"brotli body", "415, never decompressed, nothing charged",
     [](RunningSandbox& s) -> Attack {
         return OneRefusal(
             s, Post(SendTarget(), "\x1b\xff\xff\x7f\xf8\x01", "Content-Encoding: br\r\n"),
             "HTTP/1.1 415 ");
     }},
    {"three pipelined requests in one TLS record", "all three answered, in order, charged",
     [](RunningSandbox& s) -> Attack {
         auto client = RawClient::Connect(s.Port(), s.CaFile());
         EXPECT_TRUE(client);
         if (!client) {
             return Attack();
         }
         // All three go out in one Send, so the later requests can reach the server before it has
         // answered the first.
         EXPECT_TRUE(client->Send(Post(SendTarget(), Message("one")) +
                                  Post(SendTarget(), Message("two")) +
                                  Post(SendTarget(), Message("three"))));
         const std::string answers = client->ReadAnswers(3, kWait).bytes;
         EXPECT_EQ(CompleteAnswers(answers), 3) << answers;
         std::vector<std::string> credits;
         const std::regex credit("<credit>([^<]*)</credit>");
         for (std::sregex_iterator it(answers.begin(), answers.end(), credit), end; it != end;
              ++it) {
             credits.push_back((*it)[1]);
         }
         // Each accepted message lowers the credit by 1.25, so this exact list shows both the
         // order of the answers and that each was charged once.
         EXPECT_EQ(credits, (std::vector<std::string>{"98.75", "97.50", "96.25"}));
         return Attack();
     }},
    {"query tricks with the password", "the log holds neither login nor password",
     [](RunningSandbox& s) -> Attack {
         const std::string pw = kPassword;
         // Several of these put the password outside a normal query, in the path or in the place
         // of the method, where hiding just the query would leave it in the log. The row itself
         // checks that each gets an HTTP answer; the log is checked by the test after the stop.
         const std::string tricks[] = {
             "POST /apixml30/receiver%3Flogin=alice&password=" + pw + " HTTP/1.1\r\n",
             "POST /apixml30/receiver%3flogin%3dalice%26password%3d" + pw + " HTTP/1.1\r\n",
             "POST /apixml30/receiver?login%3Dalice%26password%3D" + pw + " HTTP/1.1\r\n",
             "POST /nowhere?login=alice&password=" + pw + " HTTP/1.1\r\n",
             "POST https://localhost/apixml30/receiver?login=alice&password=" + pw +
                 " HTTP/1.1\r\n",
             "POST //apixml30/receiver/..%2F?login=alice&password=" + pw + " HTTP/1.1\r\n",
             pw + " /apixml30/receiver?login=alice HTTP/1.1\r\n",
             "POST /alice/" + pw + "/receiver.asp HTTP/1.1\r\n",
         };
         for (const std::string& requestLine : tricks) {
             SCOPED_TRACE(requestLine);
             auto client = RawClient::Connect(s.Port(), s.CaFile());
             if (!client) {
                 ADD_FAILURE() << "no connection";
                 continue;
             }
             client->Send(requestLine + "Host: localhost\r\nContent-Length: 0\r\n\r\n");
             const std::string answer = client->ReadAnswers(1, kWait).bytes;
             EXPECT_EQ(answer.rfind("HTTP/1.1 ", 0), 0u) << answer;
         }
         return Attack();
     }},
};

// gtest finds this by argument-dependent lookup, so it must stay in the same namespace as
// HostileCase.
void PrintTo(const HostileCase& c, std::ostream* out) {
    *out << c.name;
}

class HostileClients : public ::testing::TestWithParam<HostileCase> {};

TEST_P(HostileClients, KeepTheirRuleWhileOthersAreServedAndStopEndsTheProgram) {
    const HostileCase& c = GetParam();
    SCOPED_TRACE(std::string(c.name) + ": " + c.rule);
    RunningSandbox sandbox;
    {
        // Declared after the sandbox and inside its own block, so the hostile threads are joined
        // before the sandbox they refer to is destroyed, even when the ASSERT below leaves early.
        const Attack attack = c.run(sandbox);
        // The first accepted message in every row but the pipelined one:
        // a refused or unread hostile request charged nothing.
        const std::optional<std::string> credit = NormalSend(sandbox);
        ASSERT_TRUE(credit) << "a normal send was not answered";
        if (std::string(c.name).find("pipelined") == std::string::npos) {
            // One charge of 1.25 on a fresh sandbox. The pipelined row is left out because its
            // three messages have already been charged.
            EXPECT_EQ(*credit, "98.75");
        }

        const auto start = Clock::now();
        const int status = sandbox.Program().Stop();
        const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
        std::cout << "[ measure  ] stop during \"" << c.name << "\": " << took.count() << " ms\n";
        EXPECT_EQ(status, 0);
        EXPECT_LT(took, kStopBound);
        EXPECT_FALSE(std::filesystem::exists(sandbox.StateDir())) << sandbox.StateDir();
    }
    // Read after the stop, so that it also covers what the program wrote while ending.
    const std::string log = sandbox.Program().Errors();
    EXPECT_EQ(log.find(kPassword), std::string::npos) << log;
    EXPECT_EQ(log.find(kLogin), std::string::npos) << log;
    // Shows that the log was really captured: an empty one would pass the two checks above.
    EXPECT_NE(log.find(" POST /apixml30/receiver 200 accepted id="), std::string::npos) << log;
}

INSTANTIATE_TEST_SUITE_P(Rows, HostileClients, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<HostileCase>& info) {
                             // gtest allows just letters, digits and underscores here, so "gzip
                             // body" becomes "gzip_body". Names must still differ after this
                             // change.
                             std::string name;
                             for (const char* p = info.param.name; *p != '\0'; ++p) {
                                 name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace kalvex::test
