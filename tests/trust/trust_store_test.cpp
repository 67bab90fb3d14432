// Certificate checking in the system-store mode (no CA file), which trusts a
// hashed certificate directory with certificates looked up on demand. The
// system's own directory cannot be changed by a test, so a directory of the
// test's own, holding the test CA under its subject hash, stands for it: the
// same code path, CAINFO cleared and CAPATH set.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "communicator.h"
#include "openssl_handles.h"
#include "peer_target.h"
#include "result_codes.h"
#include "tls_peer.h"

namespace kalvex {
namespace {

using test::PeerCert;
using test::PeerOptions;
using test::TestPki;
using test::TlsPeer;

// The name OpenSSL's directory lookup opens for `certPem`: the subject's
// hash in eight hex digits, then ".0".
std::string HashLinkName(const std::string& certPem) {
    pki::BioPtr bio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
    pki::X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) {
        return "";
    }
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
    return name;
}

// A temporary hashed certificate directory, removed with its contents.
class HashedDirectory {
  public:
    HashedDirectory() {
        char pattern[] = "/tmp/kalvex-trust-test-XXXXXX";
        if (mkdtemp(pattern) == nullptr) {
            throw std::system_error(errno, std::generic_category(), "mkdtemp");
        }
        path_ = pattern;
    }
    ~HashedDirectory() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    HashedDirectory(const HashedDirectory&) = delete;
    HashedDirectory& operator=(const HashedDirectory&) = delete;

    const std::string& Path() const { return path_; }

    // Files `certPem` under its hash name, as the system's store files a CA.
    void Add(const std::string& certPem) {
        const std::string name = HashLinkName(certPem);
        ASSERT_FALSE(name.empty());
        pki::WriteFile(path_ + "/" + name, certPem, false);
    }
    void Remove(const std::string& certPem) {
        std::filesystem::remove(path_ + "/" + HashLinkName(certPem));
    }

  private:
    std::string path_;
};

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
    void SetUp() override { store_.Add(TestPki::Get().ca.certPem); }

    HashedDirectory store_;
    TlsPeer good_;  // the test CA's certificate for localhost
};

TEST_F(SystemStoreTrust, BadCertificatesFailBetweenGoodCalls) {
    ASSERT_EQ(Post(SystemStoreTarget(good_.Port(), store_)), kOk);

    const struct {
        const char* what;
        PeerCert cert;
    } bad[] = {
        {"certificate for another host", PeerCert::WrongHost},
        {"expired certificate", PeerCert::Expired},
        {"self-signed certificate", PeerCert::SelfSigned},
    };
    for (const auto& c : bad) {
        PeerOptions options;
        options.cert = c.cert;
        TlsPeer peer(options);
        EXPECT_EQ(Post(SystemStoreTarget(peer.Port(), store_)), kSendFailed) << c.what;
        EXPECT_TRUE(peer.Requests().empty()) << c.what << ": the request went out";
    }

    EXPECT_EQ(Post(SystemStoreTarget(good_.Port(), store_)), kOk);
    EXPECT_EQ(good_.Requests().size(), 2u);
}

TEST_F(SystemStoreTrust, EachCallReadsTheStoreAfresh) {
    // Nothing learnt by one call vouches for the next: once the CA leaves the
    // store, the same peer is refused, and accepted again when it is back.
    ASSERT_EQ(Post(SystemStoreTarget(good_.Port(), store_)), kOk);
    store_.Remove(TestPki::Get().ca.certPem);
    EXPECT_EQ(Post(SystemStoreTarget(good_.Port(), store_)), kSendFailed);
    store_.Add(TestPki::Get().ca.certPem);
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

}  // namespace
}  // namespace kalvex
