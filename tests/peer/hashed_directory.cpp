// Laying out a hashed certificate directory in a temporary folder.
#include "hashed_directory.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <stdlib.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "openssl_handles.h"
#include "pki.h"

namespace kalvex::test {
namespace {

// The name OpenSSL's directory lookup opens for `certPem`: the subject's
// hash in eight hex digits, then ".0".
std::string HashLinkName(const std::string& certPem) {
    // The BIO reads from certPem directly and makes no copy, so the string has to outlive it, as
    // it does here.
    pki::BioPtr bio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
    pki::X509Ptr cert(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
    if (!cert) {
        return "";
    }
    // Eight hex digits, ".0" and the terminator take 11 bytes.
    char name[16];
    std::snprintf(name, sizeof name, "%08lx.0", X509_subject_name_hash(cert.get()));
    return name;
}

}  // namespace

HashedDirectory::HashedDirectory() {
    // An array, not a pointer to a literal, because mkdtemp writes the final name over the X's.
    char pattern[] = "/tmp/kalvex-trust-test-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "mkdtemp");
    }
    path_ = pattern;
}

HashedDirectory::~HashedDirectory() {
    // Takes the failure in place of an exception, which must not leave a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

// The name depends on the subject alone, so two certificates with the same subject get the same
// file name.
bool HashedDirectory::Add(const std::string& certPem) {
    const std::string name = HashLinkName(certPem);
    if (name.empty()) {
        return false;
    }
    pki::WriteFile(path_ + "/" + name, certPem, false);
    return true;
}

void HashedDirectory::Remove(const std::string& certPem) {
    // Removing a certificate that was not added is no error.
    std::error_code ignored;
    std::filesystem::remove(path_ + "/" + HashLinkName(certPem), ignored);
}

}  // namespace kalvex::test
