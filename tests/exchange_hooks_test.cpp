// The hooks a program that links the internals adds to its exchanges, against
// a real TLS peer: the check between the handshake and the request's first
// byte, and the TLS session cache (what it resumes, and when it does not).
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "communicator.h"
#include "peer_target.h"
#include "result_codes.h"
#include "scratch_directory.h"
#include "tls_peer.h"
#include "tls_session_cache.h"

namespace kalvex {
namespace {

using namespace std::chrono_literals;
using test::PeerOptions;
using test::PeerTarget;
using test::TlsPeer;

constexpr auto kDeadline = 20s;

std::int32_t Post(Communicator& com) {
    char buf[kAnswerBufferSize];
    const char* body = "<x/>";
    return com.HttpsPost(com.Target().xmlApiHost.c_str(), "apixml30/receiver?login=a&password=b",
                         "Content-Type: text/xml", body, 4, nullptr, nullptr, buf, sizeof buf);
}

// The check runs once, after the handshake (the peer completed it either way)
// and before the request (the peer has seen none of it when the check runs);
// when it says no, or throws, the peer never sees a byte and the exchange
// ends as not sent.
TEST(BeforeRequest, RunsBetweenTheHandshakeAndTheFirstRequestByte) {
    enum class Says { Yes, No, Throws };
    for (const Says says : {Says::Yes, Says::No, Says::Throws}) {
        SCOPED_TRACE(static_cast<int>(says));
        TlsPeer peer;
        int calls = 0;
        std::size_t requestsSeenByTheCheck = 99;
        ExchangeHooks hooks;
        hooks.beforeRequest = [&] {
            ++calls;
            requestsSeenByTheCheck = peer.Requests().size();
            if (says == Says::Throws) {
                throw std::runtime_error("commit failed");
            }
            return says == Says::Yes;
        };
        Communicator com(PeerTarget(peer.Port()), hooks);
        const std::int32_t code = Post(com);
        ASSERT_TRUE(peer.WaitForConnections(1, kDeadline));

        EXPECT_EQ(calls, 1);
        EXPECT_EQ(requestsSeenByTheCheck, 0u);
        const test::SeenConnection seen = peer.Connections().at(0);
        EXPECT_TRUE(seen.handshake);
        if (says == Says::Yes) {
            EXPECT_EQ(code, kOk) << com.Diagnostic();
            EXPECT_TRUE(com.Transfer().requestSent);
            EXPECT_FALSE(com.Transfer().heldBack);
            EXPECT_EQ(peer.Requests().size(), 1u);
        } else {
            EXPECT_EQ(code, kSendFailed);
            EXPECT_FALSE(com.Transfer().requestSent);
            EXPECT_TRUE(com.Transfer().heldBack);
            EXPECT_EQ(seen.bytesReceived, 0u);
            EXPECT_TRUE(peer.Requests().empty());
        }
    }
}

// No check is made for a connection that never gets to the request.
TEST(BeforeRequest, IsNotAskedWhenTheHandshakeFails) {
    TlsPeer peer(PeerOptions::WithCert(test::PeerCert::WrongHost));
    int calls = 0;
    ExchangeHooks hooks;
    hooks.beforeRequest = [&] { return ++calls, true; };
    Communicator com(PeerTarget(peer.Port()), hooks);
    EXPECT_EQ(Post(com), kSendFailed);
    EXPECT_EQ(calls, 0);
    EXPECT_FALSE(com.Transfer().requestSent);
    EXPECT_FALSE(com.Transfer().heldBack);
}

// What happens between two exchanges through one cache.
enum class Between {
    Nothing,
    OtherHost,        // the second goes to 127.0.0.1 instead of localhost
    CaFileRewritten,  // the same CA, written again
    CaFileReplaced,   // the same CA, another file renamed over it
    JustInLifetime,   // the clock moves to just before the lifetime ends
    PastLifetime,     // the clock moves to where it ends
};

struct ResumeCase {
    const char* name;
    int maxTlsVersion;  // the peer's; 0 OpenSSL's default (TLS 1.3)
    bool cache;         // false: no hooks, as the exports make their calls
    Between between;
    std::vector<bool> resumed;  // of each exchange; the change comes before the second
    friend std::ostream& operator<<(std::ostream& out, const ResumeCase& c) {
        return out << c.name;
    }
};

class SessionResumption : public testing::TestWithParam<ResumeCase> {};

TEST_P(SessionResumption, ResumesOnlyWhatItShould) {
    const ResumeCase& c = GetParam();
    PeerOptions options;
    options.maxTlsVersion = c.maxTlsVersion;
    TlsPeer peer(options);
    test::ScratchDirectory scratch;
    const std::string caFile = scratch.Path() + "/ca.pem";
    std::ofstream(caFile) << test::TestPki::Get().ca.certPem;

    constexpr auto kLifetime = 60s;
    auto now = std::chrono::steady_clock::time_point{} + 1h;
    TlsSessionCache cache(kLifetime, [&now] { return now; });
    GatewayTarget target = PeerTarget(peer.Port());
    target.caFile = caFile;
    for (std::size_t i = 0; i < c.resumed.size(); ++i) {
        SCOPED_TRACE(i);
        if (i == 1) {
            switch (c.between) {
                case Between::Nothing:
                    break;
                case Between::OtherHost:
                    target.xmlApiHost = "127.0.0.1";
                    break;
                case Between::CaFileRewritten: {
                    // A later change time, whatever the file system's clock grain.
                    const auto before = std::filesystem::last_write_time(caFile);
                    std::ofstream(caFile) << test::TestPki::Get().ca.certPem;
                    std::filesystem::last_write_time(caFile, before + 1s);
                    break;
                }
                case Between::CaFileReplaced:
                    std::ofstream(caFile + ".new") << test::TestPki::Get().ca.certPem;
                    ASSERT_EQ(std::rename((caFile + ".new").c_str(), caFile.c_str()), 0);
                    break;
                case Between::JustInLifetime:
                    now += kLifetime - 1ms;
                    break;
                case Between::PastLifetime:
                    now += kLifetime;
                    break;
            }
        }
        ExchangeHooks hooks;
        hooks.sessions = c.cache ? &cache : nullptr;
        Communicator com(target, hooks);
        ASSERT_EQ(Post(com), kOk) << com.Diagnostic();
        ASSERT_TRUE(peer.WaitForConnections(i + 1, kDeadline));
        const test::SeenConnection seen = peer.Connections().at(i);
        EXPECT_EQ(seen.resumed, c.resumed[i]) << seen.tlsVersion;
        EXPECT_EQ(com.Transfer().resumedSession, c.resumed[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SessionResumption,
    testing::Values(
        ResumeCase{"tls13", 0, true, Between::Nothing, {false, true, true}},
        ResumeCase{"no_cache", 0, false, Between::Nothing, {false, false}},
        ResumeCase{"tls12_never", TLS1_2_VERSION, true, Between::Nothing, {false, false, false}},
        ResumeCase{"other_host", 0, true, Between::OtherHost, {false, false, true}},
        ResumeCase{"ca_rewritten", 0, true, Between::CaFileRewritten, {false, false, true}},
        ResumeCase{"ca_replaced", 0, true, Between::CaFileReplaced, {false, false, true}},
        ResumeCase{"in_lifetime", 0, true, Between::JustInLifetime, {false, true}},
        ResumeCase{"past_lifetime", 0, true, Between::PastLifetime, {false, false, true}}),
    [](const testing::TestParamInfo<ResumeCase>& info) { return info.param.name; });

}  // namespace
}  // namespace kalvex
