// Certificate checking in the system-store mode (no CA file), which trusts a
// hashed certificate directory with certificates looked up on demand. The
// system's own directory cannot be changed by a test, so a directory of the
// test's own, holding the test CA under its subject hash, stands for it: the
// same code path, CAINFO cleared and CAPATH set. One test uses the system's
// own directory as the library finds it. The bad certificates under this
// mode are rows of the fault matrix.
#include <gtest/gtest.h>
#include <string>

#include "communicator.h"
#include "hashed_directory.h"
#include "peer_target.h"
#include "result_codes.h"
#include "tls_peer.h"
#include "trust_store.h"

namespace kalvex {
namespace {

using test::HashedDirectory;
using test::TestPki;
using test::TlsPeer;

// A target in the system-store mode whose store is `directory`.
GatewayTarget SystemStoreTarget(std::uint16_t port, const HashedDirectory& directory) {
    GatewayTarget target = test::PeerTarget(port);
    target.caFile = "";
    target.systemCertDirectory = directory.Path();
    return target;
}

// One POST on a Communicator of its own, as every exported call makes one.
std::int32_t Post(const GatewayTarget& target) {
    Communicator com(target);
    char buf[kAnswerBufferSize];
    return com.HttpsPost("localhost", "apixml30/receiver?login=a&password=b",
                         "Content-Type: text/xml", "<x/>", 4, nullptr, nullptr, buf, sizeof buf);
}

class SystemStoreTrust : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(store_.Add(TestPki::Get().ca.certPem)); }

    HashedDirectory store_;
    TlsPeer good_;  // the test CA's certificate for localhost
};

TEST_F(SystemStoreTrust, EachCallReadsTheStoreAfresh) {
    // Nothing learnt by one call vouches for the next: once the CA leaves the
    // store, the same peer is refused, and accepted again when it is back.
    // A refused call sends nothing.
    ASSERT_EQ(Post(SystemStoreTarget(good_.Port(), store_)), kOk);
    store_.Remove(TestPki::Get().ca.certPem);
    EXPECT_EQ(Post(SystemStoreTarget(good_.Port(), store_)), kSendFailed);
    ASSERT_TRUE(store_.Add(TestPki::Get().ca.certPem));
    EXPECT_EQ(Post(SystemStoreTarget(good_.Port(), store_)), kOk);
    EXPECT_EQ(good_.Requests().size(), 2u);
}

TEST_F(SystemStoreTrust, OnlyTheCaFileIsTrustedWhenOneIsGiven) {
    // A CA file replaces the store altogether: with a file that does not hold
    // the test CA, the directory that does is not consulted.
    GatewayTarget target = SystemStoreTarget(good_.Port(), store_);
    target.caFile = TestPki::Get().dir + "/self-signed.pem";
    EXPECT_EQ(Post(target), kSendFailed);
    target.caFile = TestPki::Get().caFile;
    EXPECT_EQ(Post(target), kOk);
    EXPECT_EQ(good_.Requests().size(), 1u);
}

// The store as the library finds it by itself: libcurl's built-in directory, which holds
// the system's CAs and not the test CA. The peer is refused for its certificate (libcurl's
// CURLE_PEER_FAILED_VERIFICATION, 60), not for an unusable store (77, say), and nothing is
// sent; the same peer is accepted with its CA named.
TEST(SystemTrustStore, DefaultDirectoryRefusesAPeerOfAnUnknownCa) {
    if (SystemCertificateDirectory().empty()) {
        GTEST_SKIP() << "libcurl's certificate directory holds no hash-named certificates "
                        "on this machine (is ca-certificates installed?)";
    }
    TlsPeer peer;
    GatewayTarget target = test::PeerTarget(peer.Port());
    target.caFile = "";
    target.systemCertDirectory = "";
    Communicator com(target);
    char buf[kAnswerBufferSize];
    EXPECT_EQ(com.HttpsPost("localhost", "x", "Content-Type: text/xml", nullptr, 0, nullptr,
                            nullptr, buf, sizeof buf),
              kSendFailed);
    EXPECT_EQ(com.Diagnostic(),
              "Odesl\xE1n\xED po\x9E"
              "adavku na HTTP server skon\xE8ilo s chybou 60.");
    EXPECT_TRUE(peer.Requests().empty());
    target.caFile = TestPki::Get().caFile;
    EXPECT_EQ(Post(target), kOk);
}

}  // namespace
}  // namespace kalvex
