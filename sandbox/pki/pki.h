// Certificates for loopback HTTPS peers: a private CA and server certificates
// signed by it, made in memory with OpenSSL (EC P-256 keys, SHA-256).
//
// Used by the gateway sandbox (which makes its own CA at start) and by the
// test peer. Every function throws std::runtime_error when OpenSSL fails.
#pragma once

#include <string>
#include <vector>

namespace kalvex::pki {

// A certificate and its private key, both PEM text.
struct Credentials {
    std::string certPem;
    std::string keyPem;
};

// What a server certificate names and how long it is valid.
struct ServerCertSpec {
    std::vector<std::string> dnsNames;     // subjectAltName DNS entries, e.g. "localhost"
    std::vector<std::string> ipAddresses;  // subjectAltName IP entries, e.g. "127.0.0.1", "::1"
    long notBeforeOffsetSeconds = -3600;   // relative to now
    long notAfterOffsetSeconds = 30L * 24 * 3600;
};

// A self-signed CA certificate (basicConstraints CA:TRUE, keyUsage keyCertSign).
Credentials MakeCa(const std::string& commonName);

// A server certificate (serverAuth) for `spec`, signed by `ca`.
Credentials MakeServerCert(const Credentials& ca, const ServerCertSpec& spec);

// A self-signed server certificate for `spec`, trusted by nobody.
Credentials MakeSelfSignedServerCert(const ServerCertSpec& spec);

// Writes `text` to `path` (mode 0600 when `secret`, else 0644), replacing it.
void WriteFile(const std::string& path, const std::string& text, bool secret);

}  // namespace kalvex::pki
