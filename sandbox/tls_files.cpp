// The fresh state directory, and making the sandbox's CA and server
// certificate files in it.
#include "tls_files.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "pki.h"

namespace kalvex::sandbox {

// Provides a scratch directory that lives as long as its object, and fills a directory with a new
// CA and a server certificate signed by it. The two parts are independent: GenerateTlsFiles takes
// a path, which may be a FreshDirectory's or one that outlives the process. Failure to create
// either directory is thrown as std::runtime_error.
FreshDirectory::FreshDirectory() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern =
        std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/kalvex-sandbox-XXXXXX";
    // mkdtemp replaces the six X's in place, so it needs a writable, null-terminated copy of the
    // pattern.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) {
        throw std::runtime_error("cannot create a directory under " +
                                 pattern.substr(0, pattern.rfind('/')) + ": " +
                                 std::strerror(errno));
    }
    path_ = buffer.data();
}

FreshDirectory::~FreshDirectory() {
    // The error_code overload keeps a failed removal from throwing out of the destructor, which
    // would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

TlsFiles GenerateTlsFiles(const std::string& dir) {
    std::error_code error;
    // Asked before creating, because a directory that was already there keeps its permissions.
    const bool existed = std::filesystem::exists(dir, error);
    std::filesystem::create_directories(dir, error);
    // A directory made here is the owner's alone, whatever the umask.
    if (!error && !existed) {
        std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, error);
    }
    if (error) {
        throw std::runtime_error("cannot create " + dir + ": " + error.message());
    }
    const pki::Credentials ca = pki::MakeCa("Kalvex Sandbox CA");
    pki::ServerCertSpec certificate;
    certificate.dnsNames = {"localhost"};
    certificate.ipAddresses = {"127.0.0.1", "::1"};
    const pki::Credentials server = pki::MakeServerCert(ca, certificate);

    const TlsFiles files{dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
    // The CA's private key is not written, so a later call makes a new CA and clients need the new
    // ca.pem.
    pki::WriteFile(files.caFile, ca.certPem, false);
    pki::WriteFile(files.certFile, server.certPem, false);
    pki::WriteFile(files.keyFile, server.keyPem, true);
    return files;
}

}  // namespace kalvex::sandbox
