// Making the CA and server certificates with OpenSSL, in memory.
#include "pki.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "openssl_handles.h"

namespace kalvex::pki {
namespace {

// Makes P-256 keys and X.509 certificates signed with SHA-256, returns them as PEM text, and
// writes such text to disk. A certificate starts in NewCert with serial, validity, subject and
// public key; issuer name and extensions follow, and the signature comes last because it covers
// all of them. A CA and a self-signed server certificate are their own issuer, while
// MakeServerCert signs with a CA read back from PEM. Failures are thrown as std::runtime_error,
// and the owning handles release what was built so far.
constexpr long kDay = 24L * 3600;

// Throws with `what` and the oldest queued OpenSSL error, clearing the queue.
[[noreturn]] void Fail(const std::string& what) {
    std::string message = "pki: " + what;
    // The code is 0 when the queue is empty, for instance after a failed check that is not
    // OpenSSL's; the message then carries `what` alone.
    if (unsigned long code = ERR_get_error()) {
        char reason[256];
        ERR_error_string_n(code, reason, sizeof reason);
        message += ": ";
        message += reason;
    }
    // Errors left in the queue would otherwise be reported as the reason of a later, unrelated
    // failure.
    ERR_clear_error();
    throw std::runtime_error(message);
}

void Check(bool ok, const std::string& what) {
    if (!ok) {
        Fail(what);
    }
}

KeyPtr NewKey() {
    KeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    EVP_PKEY* key = nullptr;
    // The conditions run from left to right: the curve can be set only after keygen_init and must
    // be set before the key is generated. Generation is last, so a failure before it leaves no key
    // to free.
    Check(ctx && EVP_PKEY_keygen_init(ctx.get()) == 1 &&
              EVP_PKEY_CTX_set_group_name(ctx.get(), "P-256") == 1 &&
              EVP_PKEY_generate(ctx.get(), &key) == 1,
          "EC P-256 key generation");
    return KeyPtr(key);
}

// A v3 certificate for `key` named `commonName`, with a random positive 159-bit serial and the
// given validity relative to now. Issuer, extensions and signature are added by the caller.
X509Ptr NewCert(EVP_PKEY* key, const std::string& commonName, long notBeforeOffset,
                long notAfterOffset) {
    X509Ptr cert(X509_new());
    BnPtr serial(BN_new());
    // TOP_ONE sets the highest of the 159 bits, so the serial is never zero. 159 bits fill 20
    // bytes with the sign bit clear, the most X.509 allows; a 160th bit would add a 21st byte.
    Check(cert && serial && X509_set_version(cert.get(), X509_VERSION_3) == 1 &&
              BN_rand(serial.get(), 159, BN_RAND_TOP_ONE, BN_RAND_BOTTOM_ANY) == 1 &&
              BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr,
          "certificate serial number");
    // The offsets are seconds added to the current time; a negative one lies in the past.
    Check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), notBeforeOffset) != nullptr &&
              X509_gmtime_adj(X509_getm_notAfter(cert.get()), notAfterOffset) != nullptr,
          "certificate validity");
    const auto* cn = reinterpret_cast<const unsigned char*>(commonName.c_str());
    // The first -1 lets OpenSSL measure the name up to its terminating zero. OpenSSL bounds a CN
    // to 1 to 64 characters, so a longer name fails here. The certificate takes its own reference
    // to the key, and the caller still frees its handle.
    Check(X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_UTF8, cn, -1,
                                     -1, 0) == 1 &&
              X509_set_pubkey(cert.get(), key) == 1,
          "certificate subject");
    return cert;
}

// Adds the extension `nid` given in OpenSSL's configuration syntax. `issuer` is the signing
// certificate (the certificate itself when self-signed); it feeds authorityKeyIdentifier.
void AddExtension(X509* cert, X509* issuer, EVP_PKEY* issuerKey, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    // Must come before the issuer key is set, because it resets that field of the context. The
    // call above it is needed too: ctx starts uninitialized, and this one leaves the database
    // field alone.
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    Check(X509V3_set_issuer_pkey(&ctx, issuerKey) == 1, "issuer key");
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    // The certificate stores a copy, so `ext` is still freed here; -1 appends it at the end.
    Check(ext && X509_add_ext(cert, ext.get(), -1) == 1, std::string("extension ") + value);
}

// Appends one subjectAltName entry, taking ownership of `value`.
void PushName(GENERAL_NAMES* names, int type, ASN1_STRING* value, const std::string& text) {
    // A null `value` is allowed and means that the caller could not make it; it ends in the same
    // error as a failed allocation.
    GENERAL_NAME* name = value ? GENERAL_NAME_new() : nullptr;
    if (!name) {
        ASN1_STRING_free(value);
        Fail("subjectAltName entry " + text);
    }
    // From here `name` owns `value`, so freeing `name` frees both. Once pushed, `name` belongs to
    // the stack.
    GENERAL_NAME_set0_value(name, type, value);
    // The push returns the new number of entries, so success is any positive value and not just 1.
    if (sk_GENERAL_NAME_push(names, name) <= 0) {
        GENERAL_NAME_free(name);
        Fail("subjectAltName entry " + text);
    }
}

void AddSubjectAltName(X509* cert, const ServerCertSpec& spec) {
    if (spec.dnsNames.empty() && spec.ipAddresses.empty()) {
        return;
    }
    NamesPtr names(GENERAL_NAMES_new());
    Check(names != nullptr, "subjectAltName");
    for (const auto& dns : spec.dnsNames) {
        ASN1_IA5STRING* value = ASN1_IA5STRING_new();
        if (value && ASN1_STRING_set(value, dns.data(), static_cast<int>(dns.size())) != 1) {
            ASN1_IA5STRING_free(value);
            // Null hands the failure to PushName, which reports it with the name.
            value = nullptr;
        }
        PushName(names.get(), GEN_DNS, value, dns);
    }
    for (const auto& ip : spec.ipAddresses) {
        PushName(names.get(), GEN_IPADD, a2i_IPADDRESS(ip.c_str()), ip);  // null if not an IP
    }
    // Encodes the list into the certificate, which keeps no pointer to it; `names` is freed on
    // return.
    Check(X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) == 1,
          "subjectAltName");
}

// The extensions of a TLS server certificate, then the SHA-256 signature by `issuerKey`.
void FinishServerCert(X509* cert, X509* issuer, EVP_PKEY* issuerKey, const ServerCertSpec& spec) {
    Check(X509_set_issuer_name(cert, X509_get_subject_name(issuer)) == 1, "issuer name");
    AddExtension(cert, issuer, issuerKey, NID_basic_constraints, "critical,CA:FALSE");
    AddExtension(cert, issuer, issuerKey, NID_key_usage, "critical,digitalSignature");
    AddExtension(cert, issuer, issuerKey, NID_ext_key_usage, "serverAuth");
    AddExtension(cert, issuer, issuerKey, NID_subject_key_identifier, "hash");
    // Copies the issuer's subject key identifier. When the certificate is its own issuer that is
    // the extension added just above, hence this order.
    AddExtension(cert, issuer, issuerKey, NID_authority_key_identifier, "keyid:always");
    AddSubjectAltName(cert, spec);
    // X509_sign returns the signature's length in bytes, so the test is > 0. A change to the
    // certificate after this line would make the signature invalid.
    Check(X509_sign(cert, issuerKey, EVP_sha256()) > 0, "signing");
}

std::string ServerCommonName(const ServerCertSpec& spec) {
    if (!spec.dnsNames.empty()) {
        return spec.dnsNames.front();
    }
    return spec.ipAddresses.empty() ? "server" : spec.ipAddresses.front();
}

template <class Write>
std::string ToPem(Write write, const char* what) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    Check(bio && write(bio.get()) == 1, what);
    char* data = nullptr;
    // `data` points into the BIO's own buffer, so the text is copied out before `bio` is released.
    long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

Credentials ToCredentials(X509* cert, EVP_PKEY* key) {
    auto writeCert = [cert](BIO* bio) { return PEM_write_bio_X509(bio, cert); };
    auto writeKey = [key](BIO* bio) {
        // No cipher and no passphrase: the key can be loaded again without a prompt, as
        // MakeServerCert does with the CA's.
        return PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    };
    return {ToPem(writeCert, "certificate PEM"), ToPem(writeKey, "key PEM")};
}

BioPtr ReadBio(const std::string& pem) {
    // The BIO reads from `pem` without copying it, so the string must outlive the BIO.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Check(bio != nullptr, "PEM buffer");
    return bio;
}

}  // namespace

Credentials MakeCa(const std::string& commonName) {
    KeyPtr key = NewKey();
    // Valid from 30 days ago, so a clock that runs behind by less than that accepts it, until 3650
    // days from now, about ten years.
    X509Ptr cert = NewCert(key.get(), commonName, -30 * kDay, 3650 * kDay);
    Check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) == 1, "issuer name");
    AddExtension(cert.get(), cert.get(), key.get(), NID_basic_constraints, "critical,CA:TRUE");
    AddExtension(cert.get(), cert.get(), key.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
    AddExtension(cert.get(), cert.get(), key.get(), NID_subject_key_identifier, "hash");
    AddExtension(cert.get(), cert.get(), key.get(), NID_authority_key_identifier, "keyid:always");
    Check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0, "signing");
    return ToCredentials(cert.get(), key.get());
}

Credentials MakeServerCert(const Credentials& ca, const ServerCertSpec& spec) {
    X509Ptr caCert(PEM_read_bio_X509(ReadBio(ca.certPem).get(), nullptr, nullptr, nullptr));
    KeyPtr caKey(PEM_read_bio_PrivateKey(ReadBio(ca.keyPem).get(), nullptr, nullptr, nullptr));
    // Text that does not parse leaves a null handle and is caught here, as is a key that does not
    // belong to the certificate, before anything is signed.
    Check(caCert && caKey && X509_check_private_key(caCert.get(), caKey.get()) == 1,
          "CA credentials");
    KeyPtr key = NewKey();
    X509Ptr cert = NewCert(key.get(), ServerCommonName(spec), spec.notBeforeOffsetSeconds,
                           spec.notAfterOffsetSeconds);
    FinishServerCert(cert.get(), caCert.get(), caKey.get(), spec);
    return ToCredentials(cert.get(), key.get());
}

Credentials MakeSelfSignedServerCert(const ServerCertSpec& spec) {
    KeyPtr key = NewKey();
    X509Ptr cert = NewCert(key.get(), ServerCommonName(spec), spec.notBeforeOffsetSeconds,
                           spec.notAfterOffsetSeconds);
    // The certificate is passed as its own issuer with its own key, yet it still gets CA:FALSE
    // like an issued one.
    FinishServerCert(cert.get(), cert.get(), key.get(), spec);
    return ToCredentials(cert.get(), key.get());
}

void WriteFile(const std::string& path, const std::string& text, bool secret) {
    // Written beside `path` and renamed over it, so a reader never sees half a file.
    std::string temp = path + ".XXXXXX";
    // mkstemp replaces the X's in `temp` with the name it chose, which the rename and the cleanup
    // below rely on. The file is in the target's directory because rename does not work across
    // file systems.
    int fd = mkstemp(temp.data());
    if (fd < 0) {
        throw std::runtime_error("pki: cannot create " + temp + ": " + std::strerror(errno));
    }
    const char* data = text.data();
    std::size_t left = text.size();
    // mkstemp creates the file with mode 0600, so a secret is not opened wider even before this
    // call. fchmod ignores the umask, so other files get exactly 0644.
    bool ok = fchmod(fd, secret ? 0600 : 0644) == 0;
    while (ok && left > 0) {
        // One call may write only part of the text, so the loop moves on by `n`. An interrupted
        // call that wrote nothing is repeated; other errors end the loop.
        ssize_t n = write(fd, data, left);
        if (n > 0) {
            data += n;
            left -= static_cast<std::size_t>(n);
        } else if (n == 0 || errno != EINTR) {
            ok = false;
        }
    }
    // close stands first so that it runs after a failed write too; its own failure also counts.
    ok = close(fd) == 0 && ok;
    ok = ok && std::rename(temp.c_str(), path.c_str()) == 0;
    if (!ok) {
        // Saved first, because removing the file may change errno.
        int error = errno;
        std::remove(temp.c_str());
        throw std::runtime_error("pki: cannot write " + path + ": " + std::strerror(error));
    }
}

}  // namespace kalvex::pki
