// Whether any byte of the request left this machine, as the transport reports
// it beside its code: both sides of the line against a real TLS peer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "communicator.h"
#include "peer_target.h"
#include "tls_peer.h"

namespace kalvex {
namespace {

using test::PeerCert;
using test::PeerOptions;
using test::Reply;
using test::TlsPeer;

// Runs one HTTPS post per case against a TLS peer, directly or through a CONNECT proxy, and
// compares what the communicator reports as sent with what the peer recorded. A case fixes the
// peer, its reply and the expected answer; the test body starts the servers first, because their
// ports go into the target and the proxy variable. Cases that fail before or during the TLS
// handshake expect false, and those whose fault comes after the request expect true. A separate
// test runs two exchanges on one communicator to show that the answer belongs to the latest one.
struct SentCase {
    const char* name;
    std::optional<PeerOptions> peer;  // nullopt: nothing listens on the port
    std::optional<Reply> reply;
    bool requestSent;
    bool viaProxy = false;
    friend std::ostream& operator<<(std::ostream& out, const SentCase& c) { return out << c.name; }
};

// Sets https_proxy for its lifetime.
class ProxyVariable {
  public:
    // The environment is process-wide: an existing value is overwritten, and the destructor
    // removes the variable without putting that value back.
    explicit ProxyVariable(std::uint16_t port) {
        const std::string url = "http://127.0.0.1:" + std::to_string(port);
        setenv("https_proxy", url.c_str(), 1);
    }
    ~ProxyVariable() { unsetenv("https_proxy"); }
    ProxyVariable(const ProxyVariable&) = delete;
    ProxyVariable& operator=(const ProxyVariable&) = delete;
};

class RequestSent : public testing::TestWithParam<SentCase> {};

TEST_P(RequestSent, IsReportedFromWhatLibcurlSent) {
    const SentCase& c = GetParam();
    std::optional<TlsPeer> peer;
    if (c.peer) {
        peer.emplace(*c.peer);
        if (c.reply) {
            peer->SetReply(*c.reply);
        }
    }
    const std::uint16_t port = peer ? peer->Port() : test::UnusedPort();
    std::optional<test::ConnectProxy> proxy;
    // Declared after the proxy so that it is destroyed first: the variable is gone before the port
    // it names closes.
    std::optional<ProxyVariable> variable;
    if (c.viaProxy) {
        proxy.emplace();
        variable.emplace(proxy->Port());
    }

    GatewayTarget target = test::PeerTarget(port);
    target.connectTimeoutSeconds = 1;  // the silent cases end sooner
    target.stallTimeoutSeconds = 1;
    Communicator com(target);
    char buf[kAnswerBufferSize];
    const char* body = "<outgoing_message/>";
    // The 19 is the length of body: 16 characters of name and the three of the empty-element tag.
    const std::int32_t code =
        com.HttpsPost("localhost", "apixml30/receiver?login=a&password=b", "Content-Type: text/xml",
                      body, 19, nullptr, nullptr, buf, sizeof buf);

    EXPECT_EQ(com.Transfer().requestSent, c.requestSent) << "code " << code;
    const std::size_t seen = peer ? peer->Requests().size() : 0;
    EXPECT_EQ(seen > 0, c.requestSent) << "the peer's record agrees";
    // Here bytes did leave the machine for the proxy, yet with the expired certificate requestSent
    // must stay false: a CONNECT is not the request.
    if (c.viaProxy) {
        EXPECT_EQ(proxy->Requests().size(), 1u) << "the CONNECT went out";
    }
    EXPECT_EQ(code == 0, com.Transfer().result == CURLE_OK);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestSent,
    testing::Values(
        SentCase{"ConnectionRefused", std::nullopt, std::nullopt, false},
        SentCase{"SelfSignedCertificate", PeerOptions::WithCert(PeerCert::SelfSigned), std::nullopt,
                 false},
        SentCase{"WrongHostCertificate", PeerOptions::WithCert(PeerCert::WrongHost), std::nullopt,
                 false},
        SentCase{"SilentBeforeTheHandshake", PeerOptions::WithoutHandshake(), std::nullopt, false},
        SentCase{"BadCertificateBehindAProxy", PeerOptions::WithCert(PeerCert::Expired),
                 std::nullopt, false, true},
        SentCase{"ResetAfterTheRequest", PeerOptions{}, Reply::Raw("", Reply::End::Reset), true},
        SentCase{"ClosedAfterTheRequest", PeerOptions{}, Reply::Raw("", Reply::End::TcpClose),
                 true},
        SentCase{"SilentAfterTheRequest", PeerOptions{}, Reply::Raw("", Reply::End::Hold), true},
        SentCase{"ResetMidAnswer", PeerOptions{},
                 Reply::Raw("HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nab", Reply::End::Reset),
                 true},
        SentCase{"Answered", PeerOptions{}, Reply::Http(200, "<id>12345678</id>"), true},
        SentCase{"AnsweredBehindAProxy", PeerOptions{}, Reply::Http(200, ""), true, true}),
    [](const auto& info) { return info.param.name; });

TEST(RequestSentFact, IsClearedByTheNextExchange) {
    TlsPeer peer;
    Communicator com(test::PeerTarget(peer.Port()));
    char buf[kAnswerBufferSize];
    ASSERT_EQ(com.HttpsPost("localhost", "x", "", nullptr, 0, nullptr, nullptr, buf, sizeof buf),
              0);
    EXPECT_TRUE(com.Transfer().requestSent);
    // The space in the target gets the call refused with 3, and the true left by the first
    // exchange must not survive that.
    EXPECT_EQ(
        com.HttpsPost("localhost", "bad target", "", nullptr, 0, nullptr, nullptr, buf, sizeof buf),
        3);
    EXPECT_FALSE(com.Transfer().requestSent);
}

}  // namespace
}  // namespace kalvex
