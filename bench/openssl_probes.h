// The single OpenSSL steps that every call of a client with nothing kept
// between calls repeats, each on its own, to see which of them stop
// scaling with threads: parsing a certificate, finding the CA in a hashed
// directory through a fresh store, and making an SSL_CTX.
#pragma once

#include <openssl/x509.h>

#include <memory>
#include <string>

namespace kalvex::bench {

// Parses the PEM certificate `certPem` (as the trust store does with the
// CA); true when it parsed.
bool ParseCertificate(const std::string& certPem);

// Looks up the issuer of a certificate in a hashed directory through a store
// made for each lookup alone, as a fresh SSL_CTX does when it verifies.
class IssuerLookup {
  public:
    IssuerLookup(const std::string& certPem, std::string directory);
    // True when the issuer was found. Safe to call from several threads.
    bool operator()() const;

  private:
    struct CertDeleter {
        void operator()(X509* cert) const { X509_free(cert); }
    };
    std::unique_ptr<X509, CertDeleter> cert_;
    std::string directory_;
};

// Makes and frees a client SSL_CTX, as libcurl does for every connection.
bool MakeClientContext();

}  // namespace kalvex::bench
