// The exchange over OpenSSL directly, without libcurl: a blocking socket,
// one SSL per call, the request written in one piece and the answer read up
// to its Content-Length. It shows what the TLS exchange itself costs, with a
// fresh SSL_CTX per call or with one SSL_CTX (and its parsed trust store)
// kept for every call.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "exchange.h"
#include "openssl_handles.h"

namespace kalvex::bench {

using SslCtx = pki::SslCtxPtr;

// A socket closed when it goes.
class Socket {
  public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket();
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int Get() const { return fd_; }

  private:
    int fd_;
};

// A connection kept open for further exchanges (HTTP keep-alive); empty
// until the first exchange opens it.
struct KeptConnection {
    std::shared_ptr<Socket> socket;
    pki::SslPtr ssl;
};

class RawTlsClient {
  public:
    // Trusts only `caFile`. With `reuseContext` one SSL_CTX is made here
    // and serves every call; otherwise each call makes its own.
    RawTlsClient(std::string caFile, bool reuseContext);

    // One exchange on a new connection with a full handshake; true when the
    // certificate verified, the session was not a resumed one and the answer
    // was 200 with an accepted message. `tlsVersion`, when given, receives
    // the protocol version negotiated.
    bool ExchangeOnce(const Exchange& exchange, std::string* tlsVersion) const;

    // One exchange on `connection`, opened first (with a kept SSL_CTX only)
    // when it is empty; a failure leaves it empty again.
    bool ExchangeKeptAlive(const Exchange& exchange, KeptConnection& connection) const;

  private:
    SslCtx NewContext() const;

    std::string caFile_;
    SslCtx shared_;
};

}  // namespace kalvex::bench
