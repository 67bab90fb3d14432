// An HTTPS peer on loopback for the tests: real TLS (OpenSSL), an ephemeral
// port, scripted replies sent byte for byte, and a record of every request
// exactly as it arrived.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "pki.h"

namespace kalvex::test {

// The test PKI of this process: one CA and the server certificates the tests
// use, made on first use and written below a fresh temporary directory.
struct TestPki {
    std::string dir;     // temporary directory holding the files below
    std::string caFile;  // PEM of the test CA: what the client trusts
    pki::Credentials ca;
    pki::Credentials valid;       // localhost, 127.0.0.1, ::1; signed by the CA
    pki::Credentials wrongHost;   // "other.invalid" only; signed by the CA
    pki::Credentials expired;     // localhost etc., validity ended yesterday; signed by the CA
    pki::Credentials selfSigned;  // localhost etc., self-signed

    static const TestPki& Get();
};

enum class PeerCert { Valid, WrongHost, Expired, SelfSigned };

// What the peer does once it has read a request.
struct Reply {
    enum class End {
        CloseNotify,  // TLS close_notify, then close the socket
        TcpClose,     // close the socket without close_notify
        Reset,        // abortive close (RST)
        Hold,         // send nothing more, keep the connection open until the client leaves
    };

    std::string bytes;                         // sent verbatim: status line, headers, body
    std::size_t pieceSize = 0;                 // 0: one write; else writes of this many bytes
    std::chrono::milliseconds pieceDelay{0};   // pause between pieces
    std::chrono::milliseconds delayBefore{0};  // pause before the first byte
    End end = End::CloseNotify;

    // "HTTP/1.1 <status> <reason>", Content-Length, "Connection: close",
    // `extraHeaders` (each line ending in CRLF), then `body`.
    static Reply Http(int status, std::string body, std::string extraHeaders = "");
    // `bytes` as they stand (none: nothing), then `end`.
    static Reply Raw(std::string bytes, End end = End::CloseNotify);
};

// One request as it arrived.
struct RecordedRequest {
    std::string requestLine;                                   // without CRLF
    std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
    std::string body;
    std::chrono::steady_clock::time_point arrived;  // when its last byte was read

    // The value of the first header named `name` (case-insensitive), or "".
    std::string Header(const std::string& name) const;
    bool HasHeader(const std::string& name) const;
};

// One connection as the peer saw it, recorded when it ended.
struct SeenConnection {
    bool handshake = false;         // the TLS handshake completed
    bool resumed = false;           // by resuming a session of an earlier one
    std::string tlsVersion;         // "TLSv1.3"; "" without a handshake
    std::size_t bytesReceived = 0;  // bytes of the request read after the handshake
};

struct PeerOptions {
    PeerCert cert = PeerCert::Valid;
    int minTlsVersion = 0;  // OpenSSL TLS1_x_VERSION constants; 0 = OpenSSL's default
    int maxTlsVersion = 0;
    std::string cipherList;  // TLS 1.2 cipher list; "" = default
    bool handshake = true;   // false: accept TCP and never start TLS (a silent server)
    std::uint16_t port = 0;  // 0: an ephemeral port

    static PeerOptions WithCert(PeerCert cert);
    static PeerOptions WithoutHandshake();
};

class TlsPeer {
  public:
    explicit TlsPeer(PeerOptions options = {});
    ~TlsPeer();  // stops accepting, ends held connections, joins all threads
    TlsPeer(const TlsPeer&) = delete;
    TlsPeer& operator=(const TlsPeer&) = delete;

    std::uint16_t Port() const;

    // The reply for every following connection (default: Reply::Http(200, "")).
    void SetReply(Reply reply);
    // One reply per following request, in this order; the last one then serves
    // every request after them (none given: Reply::Http(200, "")).
    void SetReplies(std::vector<Reply> replies);

    // Requests seen so far, in arrival order (thread-safe copy).
    std::vector<RecordedRequest> Requests() const;
    // Connections that have ended, in the order they ended.
    std::vector<SeenConnection> Connections() const;
    // Waits until at least `count` connections have ended; false when
    // `timeout` passed first.
    bool WaitForConnections(std::size_t count, std::chrono::milliseconds timeout) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A plain-HTTP proxy on loopback that answers CONNECT with 200 and then tunnels
// bytes to the requested host and port; it records each CONNECT head.
class ConnectProxy {
  public:
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t Port() const;
    std::vector<RecordedRequest> Requests() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens (bound once, then closed).
std::uint16_t UnusedPort();

}  // namespace kalvex::test
