// The test peers' CA and certificates (for localhost, another host, a lapsed
// one), made once per process in a temporary directory, and an unused port.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>

#include "peer_io.h"
#include "tls_peer.h"

namespace kalvex::test {
namespace {

TestPki MakeTestPki() {
    char dir[] = "/tmp/kalvex-test-pki-XXXXXX";
    if (mkdtemp(dir) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    pki::ServerCertSpec local;
    local.dnsNames = {"localhost"};
    local.ipAddresses = {"127.0.0.1", "::1"};
    pki::ServerCertSpec otherHost;
    otherHost.dnsNames = {"other.invalid"};
    pki::ServerCertSpec lapsed = local;
    lapsed.notBeforeOffsetSeconds = -2L * 24 * 3600;
    lapsed.notAfterOffsetSeconds = -1L * 24 * 3600;

    TestPki made;
    made.dir = dir;
    made.caFile = made.dir + "/ca.pem";
    made.ca = pki::MakeCa("Kalvex Test CA");
    made.valid = pki::MakeServerCert(made.ca, local);
    made.wrongHost = pki::MakeServerCert(made.ca, otherHost);
    made.expired = pki::MakeServerCert(made.ca, lapsed);
    made.selfSigned = pki::MakeSelfSignedServerCert(local);

    const std::pair<const char*, const pki::Credentials*> files[] = {
        {"ca", &made.ca},
        {"valid", &made.valid},
        {"wrong-host", &made.wrongHost},
        {"expired", &made.expired},
        {"self-signed", &made.selfSigned},
    };
    for (const auto& [name, credentials] : files) {
        pki::WriteFile(made.dir + "/" + name + ".pem", credentials->certPem, false);
        pki::WriteFile(made.dir + "/" + name + "-key.pem", credentials->keyPem, true);
    }
    return made;
}

// Owns the directory: removed at exit, but only by the process that made it, so a forked
// child (a death test, say) that exits normally leaves its parent's files alone.
struct OwnedTestPki {
    TestPki pki = MakeTestPki();
    pid_t owner = getpid();

    ~OwnedTestPki() {
        if (getpid() == owner) {
            std::error_code ignored;
            std::filesystem::remove_all(pki.dir, ignored);
        }
    }
};

}  // namespace

const TestPki& TestPki::Get() {
    static const OwnedTestPki instance;  // initialised once, thread-safely, on first use
    return instance.pki;
}

std::uint16_t UnusedPort() {
    std::uint16_t port = 0;
    detail::BindLoopback(port);  // closed again at once
    return port;
}

}  // namespace kalvex::test
