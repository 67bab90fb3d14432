// OpenSSL's per-call steps measured one by one on several threads.
#include "openssl_probes.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <memory>
#include <utility>

#include "openssl_handles.h"

namespace kalvex::bench {
namespace {

using pki::BioPtr;
using pki::X509Ptr;
using StorePtr = pki::X509StorePtr;
using StoreCtxPtr = pki::X509StoreCtxPtr;
using ObjectPtr = pki::X509ObjectPtr;
using CtxPtr = pki::SslCtxPtr;

// Runs single OpenSSL steps, each as a call that can be repeated alone on several threads. The
// functions make and free their own OpenSSL objects through owning pointers and report plain
// success. The certificate an IssuerLookup holds is shared between its calls and just read. Parse
// gives null for text without a certificate.
X509Ptr Parse(const std::string& certPem) {
    BioPtr bio(BIO_new_mem_buf(certPem.data(), static_cast<int>(certPem.size())));
    return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

}  // namespace

bool ParseCertificate(const std::string& certPem) {
    return Parse(certPem) != nullptr;
}

// A certificate that fails to parse leaves cert_ null, and each lookup then returns false.
IssuerLookup::IssuerLookup(const std::string& certPem, std::string directory)
    : cert_(Parse(certPem).release()), directory_(std::move(directory)) {}

// The store is new on every call, so no certificate cached by an earlier lookup shortens the
// search.
bool IssuerLookup::operator()() const {
    StorePtr store(X509_STORE_new());
    StoreCtxPtr ctx(X509_STORE_CTX_new());
    ObjectPtr found(X509_OBJECT_new());
    if (!cert_ || !store || !ctx || !found ||
        X509_STORE_load_path(store.get(), directory_.c_str()) != 1 ||
        X509_STORE_CTX_init(ctx.get(), store.get(), nullptr, nullptr) != 1) {
        return false;
    }
    return X509_STORE_CTX_get_by_subject(ctx.get(), X509_LU_X509, X509_get_issuer_name(cert_.get()),
                                         found.get()) == 1;
}

bool MakeClientContext() {
    return CtxPtr(SSL_CTX_new(TLS_client_method())) != nullptr;
}

}  // namespace kalvex::bench
