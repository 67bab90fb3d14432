// The transport against a real TLS peer on loopback: the request on the wire,
// the result codes and what lands in the answer buffer. Broken exchanges (resets,
// cuts, stalls, framings, certificates) are rows of the fault matrix
// (reliability/fault_matrix_test.cpp), met by whole operations.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "communicator.h"
#include "peer_target.h"
#include "tls_peer.h"

namespace kalvex {
namespace {

using test::PeerTarget;
using test::Reply;
using test::TlsPeer;

constexpr std::size_t kCanary = 64;

// An answer buffer of the usual size with guard bytes behind it, so that a
// write past its end is seen.
struct GuardedBuffer {
    std::vector<char> bytes = std::vector<char>(kAnswerBufferSize + kCanary, '#');
    char* data() { return bytes.data(); }
    bool GuardIntact() const {
        for (std::size_t i = kAnswerBufferSize; i < bytes.size(); ++i) {
            if (bytes[i] != '#') {
                return false;
            }
        }
        return true;
    }
};

struct Exchange {
    std::int32_t code;
    std::string text;  // the buffer as NUL-terminated text
    std::string diagnostic;
};

Exchange Post(TlsPeer& peer, const char* object = "apixml30/receiver?login=a&password=b",
              const char* body = "<x/>", const char* server = "localhost") {
    Communicator com(PeerTarget(peer.Port()));
    GuardedBuffer buf;
    const std::uint32_t length =
        body != nullptr ? static_cast<std::uint32_t>(std::strlen(body)) : 0;
    const std::int32_t code = com.HttpsPost(server, object, "Content-Type: text/xml", body, length,
                                            nullptr, nullptr, buf.data(), kAnswerBufferSize);
    EXPECT_TRUE(buf.GuardIntact()) << "write beyond the buffer";
    const bool terminated = std::memchr(buf.data(), '\0', kAnswerBufferSize) != nullptr;
    return {code, terminated ? std::string(buf.data()) : std::string("<unterminated>"),
            com.Diagnostic()};
}

// One Communicator serves call after call, closed or not in between: each call is
// the same fresh exchange, nothing of the one before carried into it.
TEST(HttpsPostRequest, IsExactlyTheGatewayExchangeCallAfterCall) {
    TlsPeer peer;
    const char* body = "<?xml version=\"1.0\"?><a>b</a>";
    Communicator com(PeerTarget(peer.Port()));
    char buf[kAnswerBufferSize];
    auto post = [&] {
        return com.HttpsPost(
            "localhost", "apixml30/receiver?login=a&password=b", "Content-Type: text/xml", body,
            static_cast<std::uint32_t>(std::strlen(body)), nullptr, nullptr, buf, sizeof buf);
    };
    com.Close();
    ASSERT_EQ(post(), 0) << com.Diagnostic();
    ASSERT_EQ(post(), 0) << com.Diagnostic();
    com.Close();
    com.Close();
    ASSERT_EQ(post(), 0) << com.Diagnostic();

    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& request : requests) {
        EXPECT_EQ(request.requestLine, "POST /apixml30/receiver?login=a&password=b HTTP/1.1");
        EXPECT_EQ(request.Header("User-Agent"), "Mozilla/4.0 (compatible; Kalvex Sender; Windows)");
        EXPECT_EQ(request.Header("Content-Type"), "text/xml");
        EXPECT_EQ(request.Header("Content-Length"), std::to_string(std::strlen(body)));
        EXPECT_EQ(request.Header("Connection"), "Keep-Alive");
        EXPECT_EQ(request.Header("Host"), "localhost:" + std::to_string(peer.Port()));
        EXPECT_FALSE(request.HasHeader("Accept"));
        EXPECT_FALSE(request.HasHeader("Expect"));
        EXPECT_FALSE(request.HasHeader("Authorization"));
        EXPECT_FALSE(request.HasHeader("Proxy-Authorization"));
        EXPECT_EQ(request.headers.size(), 5u)
            << "Host, User-Agent, Connection, Content-Type, Content-Length";
        EXPECT_EQ(request.body, body);
    }
}

TEST(HttpsPostRequest, NullBodyIsAnEmptyPostAndASlashIsNotDoubled) {
    TlsPeer peer;
    ASSERT_EQ(Post(peer, "/receiver.asp", nullptr).code, 0);
    const auto requests = peer.Requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].requestLine, "POST /receiver.asp HTTP/1.1");
    EXPECT_EQ(requests[0].Header("Content-Length"), "0");
    EXPECT_EQ(requests[0].body, "");
}

struct ReplyCase {
    const char* name;
    Reply reply;
    std::int32_t code;
    std::string text;  // expected buffer text; "*" when not looked at
    friend std::ostream& operator<<(std::ostream& out, const ReplyCase& c) { return out << c.name; }
};

Reply InPieces(Reply reply, std::size_t size) {
    reply.pieceSize = size;
    reply.pieceDelay = std::chrono::milliseconds(2);
    return reply;
}

const std::string k8191(8191, 'x');
const std::string k8192(8192, 'x');
class HttpsPostReply : public testing::TestWithParam<ReplyCase> {};

// Every reply here arrives at once, so the call ends at once: a margin for a loaded
// machine or Valgrind, no time limit of the target (a hang check, not a speed test).
constexpr std::chrono::seconds kAnsweredWithin{5};

TEST_P(HttpsPostReply, GivesCodeAndBuffer) {
    TlsPeer peer;
    peer.SetReply(GetParam().reply);
    const auto start = std::chrono::steady_clock::now();
    const Exchange exchange = Post(peer);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kAnsweredWithin);
    EXPECT_EQ(exchange.code, GetParam().code) << exchange.diagnostic;
    if (GetParam().text != "*") {
        EXPECT_EQ(exchange.text, GetParam().text);
    }
    EXPECT_EQ(peer.Requests().size(), 1u) << "exactly one request, nothing followed or retried";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpsPostReply,
    testing::Values(
        ReplyCase{"Empty200", Reply::Http(200, ""), 0, ""},
        ReplyCase{"BodyInThreeBytePieces", InPieces(Reply::Http(200, "<id>12345678</id>x"), 3), 0,
                  "<id>12345678</id>x"},
        ReplyCase{"BodyFillsTheBuffer", Reply::Http(200, k8191), 0, k8191},
        ReplyCase{"BodyOneByteTooLong", Reply::Http(200, k8192), 6, "*"},
        ReplyCase{"NotFoundWithBody", Reply::Http(404, "<h>gone</h>"), 404, "<h>gone</h>"},
        ReplyCase{"CreatedIsNoSuccess", Reply::Http(201, "made"), 201, "made"},
        ReplyCase{"RedirectNotFollowed",
                  Reply::Http(302, "", "Location: https://localhost/elsewhere\r\n"), 302, ""},
        ReplyCase{"AuthenticationNotAttempted",
                  Reply::Http(401, "no", "WWW-Authenticate: Basic realm=\"x\"\r\n"), 401, "no"}),
    [](const auto& info) { return info.param.name; });

TEST(HttpsPostFailure, DiagnosticsNameTheStepAndNeverTheCredentials) {
    TlsPeer peer;
    peer.SetReply(Reply::Http(404, ""));
    const Exchange notFound = Post(peer, "apixml30/receiver?login=who&password=s3cr3t");
    EXPECT_EQ(notFound.code, 404);
    EXPECT_EQ(notFound.diagnostic, "Do\x9Alo k HTTP chyb\xEC 404.");

    Communicator com(PeerTarget(test::UnusedPort()));
    char buf[kAnswerBufferSize];
    EXPECT_EQ(com.HttpsPost("localhost", "x?login=who&password=s3cr3t", "Content-Type: text/xml",
                            nullptr, 0, nullptr, nullptr, buf, sizeof buf),
              4);
    EXPECT_EQ(com.Diagnostic(),
              "Odesl\xE1n\xED po\x9E"
              "adavku na HTTP server skon\xE8ilo s chybou 7.");
}

TEST(HttpsPostFailure, NoPeerOrNoHostIsASendFailure) {
    Communicator refused(PeerTarget(test::UnusedPort()));
    char buf[kAnswerBufferSize];
    EXPECT_EQ(refused.HttpsPost("localhost", "x", "Content-Type: text/xml", nullptr, 0, nullptr,
                                nullptr, buf, sizeof buf),
              4);
    EXPECT_EQ(refused.HttpsPost("no-such-host.invalid", "x", "Content-Type: text/xml", nullptr, 0,
                                nullptr, nullptr, buf, sizeof buf),
              4);
}

// A target that the request line cannot carry as it stands is refused (a host
// name and a space are rows of the fault matrix).
TEST(HttpsPostFailure, UnusableTargetIsRefusedBeforeConnecting) {
    TlsPeer peer;
    EXPECT_EQ(Post(peer, "x?login=a\r\nX-Injected: 1", "").code, 3);
    EXPECT_EQ(Post(peer, "x?login=\xE1", "").code, 3);
    EXPECT_EQ(Post(peer, "x?login=a#b", "").code, 3);
    EXPECT_EQ(Post(peer, "#", "").code, 3);
    EXPECT_TRUE(peer.Requests().empty());
}

// Proxy credentials go out only when both are given; the proxy comes from
// the environment, as for any libcurl program.
TEST(HttpsPostProxy, CredentialsOnlyWhenBothAreGiven) {
    TlsPeer peer;
    test::ConnectProxy proxy;
    const std::string proxyUrl = "http://127.0.0.1:" + std::to_string(proxy.Port());
    setenv("https_proxy", proxyUrl.c_str(), 1);

    struct {
        const char* user;
        const char* password;
        std::string expected;  // Proxy-Authorization, "" for none
    } cases[] = {
        {"user", "pass", "Basic dXNlcjpwYXNz"},
        {"user", "", ""},
        {"", "pass", ""},
        {"user", nullptr, ""},
        {nullptr, "pass", ""},
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        Communicator com(PeerTarget(peer.Port()));
        char buf[kAnswerBufferSize];
        EXPECT_EQ(com.HttpsPost("localhost", "x", "Content-Type: text/xml", nullptr, 0, c.user,
                                c.password, buf, sizeof buf),
                  0)
            << com.Diagnostic();
    }
    unsetenv("https_proxy");

    const auto connects = proxy.Requests();
    ASSERT_EQ(connects.size(), std::size(cases));
    for (std::size_t i = 0; i < connects.size(); ++i) {
        EXPECT_EQ(connects[i].requestLine.rfind("CONNECT localhost:", 0), 0u);
        EXPECT_EQ(connects[i].Header("Proxy-Authorization"), cases[i].expected) << "case " << i;
    }
    EXPECT_EQ(peer.Requests().size(), std::size(cases));
}

}  // namespace
}  // namespace kalvex
