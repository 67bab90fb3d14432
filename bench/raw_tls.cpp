// The exchange over OpenSSL alone, with a fresh or a kept SSL_CTX.
#include "raw_tls.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace kalvex::bench {
namespace {

// Checked before each read, so an answer may pass this by part of one 4096-byte chunk before
// ReadAnswer gives up.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024;

struct AddrInfoDeleter {
    void operator()(addrinfo* info) const { freeaddrinfo(info); }
};

// A connected socket to the first address of `host` that accepts, as a
// client resolving the name would try them; -1 when none does.
int ConnectTo(const std::string& host, long port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) {
        return -1;
    }
    // Owns the list from here on, so both the return inside the loop and the one after it free it.
    std::unique_ptr<addrinfo, AddrInfoDeleter> addresses(found);
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd = socket(a->ai_family, a->ai_socktype, a->ai_protocol);
        if (fd < 0) {
            continue;
        }
        if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
            const int yes = 1;
            setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
            // Ten seconds for each blocked receive or send, after which the SSL call fails and the
            // exchange returns false. Set after connect, so connecting itself is not bounded by
            // it.
            const timeval limit{10, 0};
            setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
            setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
            return fd;
        }
        close(fd);
    }
    return -1;
}

// Head and body go into one string so that ExchangeOn can hand them to a single SSL_write.
// Content-Length counts the body's bytes, and an empty body still gets a length of 0.
std::string RequestBytes(const Exchange& exchange) {
    std::string request = "POST " + exchange.target + " HTTP/1.1\r\nHost: " + exchange.host + ":" +
                          std::to_string(exchange.port) + "\r\n";
    for (const auto& [name, value] : exchange.headers) {
        request += name + ": " + value + "\r\n";
    }
    request += "Content-Length: " + std::to_string(exchange.body.size()) + "\r\n\r\n";
    return request + exchange.body;
}

// Reads the answer up to the end of its body; its body, or nothing when the
// status is not 200 or the answer is cut short.
bool ReadAnswer(SSL* ssl, std::string& body) {
    std::string answer;
    char chunk[4096];
    std::size_t headEnd = std::string::npos;
    std::size_t length = 0;
    while (answer.size() < kMaxAnswerBytes) {
        const int got = SSL_read(ssl, chunk, sizeof chunk);
        // Covers a closed connection, an error and a timeout alike: a body shorter than its
        // announced length never counts as an answer.
        if (got <= 0) {
            return false;
        }
        answer.append(chunk, static_cast<std::size_t>(got));
        if (headEnd == std::string::npos) {
            // Searches everything received so far, not just the new chunk, because the blank line
            // may be split between two reads.
            headEnd = answer.find("\r\n\r\n");
            if (headEnd == std::string::npos) {
                continue;
            }
            if (answer.compare(0, 13, "HTTP/1.1 200 ") != 0) {
                return false;
            }
            // The name is matched in exactly this spelling, and a match beyond headEnd lies in the
            // body and does not count. The 16 skipped below is the length of "Content-Length: ".
            const std::size_t field = answer.find("Content-Length: ");
            if (field == std::string::npos || field > headEnd) {
                return false;
            }
            length = std::strtoul(answer.c_str() + field + 16, nullptr, 10);
        }
        // The 4 is the blank line's "\r\n\r\n". With headEnd at 120 and a length of 300, the body
        // is complete once 424 bytes are in.
        if (answer.size() >= headEnd + 4 + length) {
            body = answer.substr(headEnd + 4, length);
            return true;
        }
    }
    return false;
}

}  // namespace

Socket::~Socket() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

RawTlsClient::RawTlsClient(std::string caFile, bool reuseContext) : caFile_(std::move(caFile)) {
    if (reuseContext) {
        shared_ = NewContext();
    }
}

// Returns null when the context cannot be made or the CA file cannot be loaded, so callers must
// test the result before using it.
SslCtx RawTlsClient::NewContext() const {
    SslCtx ctx(SSL_CTX_new(TLS_client_method()));
    if (ctx) {
        SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
        if (SSL_CTX_load_verify_file(ctx.get(), caFile_.c_str()) != 1) {
            ctx.reset();
        }
    }
    return ctx;
}

namespace {

// A verified TLS connection over `socket` with a full handshake; null
// when anything fails.
pki::SslPtr OpenTls(SSL_CTX* ctx, int socket, const std::string& host) {
    pki::SslPtr ssl(SSL_new(ctx));
    // The server name and the expected host must be set before SSL_connect: the first goes out in
    // the handshake, the second makes the certificate's name part of verification. The SSL does
    // not take over the descriptor, so closing it stays with the caller's Socket.
    if (!ssl || SSL_set_fd(ssl.get(), socket) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), host.c_str()) != 1 ||
        SSL_set1_host(ssl.get(), host.c_str()) != 1 || SSL_connect(ssl.get()) != 1 ||
        SSL_get_verify_result(ssl.get()) != X509_V_OK || SSL_session_reused(ssl.get()) != 0) {
        return nullptr;
    }
    return ssl;
}

// The request written and the answer read on an open connection.
bool ExchangeOn(SSL* ssl, const Exchange& exchange) {
    const std::string request = RequestBytes(exchange);
    std::string body;
    return SSL_write(ssl, request.data(), static_cast<int>(request.size())) ==
               static_cast<int>(request.size()) &&
           ReadAnswer(ssl, body) && IsAcceptedAnswer(body);
}

}  // namespace

bool RawTlsClient::ExchangeOnce(const Exchange& exchange, std::string* tlsVersion) const {
    // Declared at function level so that a context made for this call outlives the block that
    // fills it; ctx only borrows from it or from shared_.
    SslCtx fresh;
    SSL_CTX* ctx = shared_.get();
    if (ctx == nullptr) {
        fresh = NewContext();
        ctx = fresh.get();
    }
    if (ctx == nullptr) {
        return false;
    }
    Socket socket(ConnectTo(exchange.host, exchange.port));
    if (socket.Get() < 0) {
        return false;
    }
    // Declared after the socket, so it is destroyed first, while the descriptor is still open.
    const pki::SslPtr ssl = OpenTls(ctx, socket.Get(), exchange.host);
    if (!ssl) {
        return false;
    }
    if (tlsVersion != nullptr) {
        *tlsVersion = SSL_get_version(ssl.get());
    }
    return ExchangeOn(ssl.get(), exchange);
}

bool RawTlsClient::ExchangeKeptAlive(const Exchange& exchange, KeptConnection& connection) const {
    // A filled connection skips connecting and the handshake and goes straight to the request.
    // Without a shared context, opening fails before any socket is made.
    if (!connection.ssl) {
        SSL_CTX* ctx = shared_.get();
        const int fd = ctx == nullptr ? -1 : ConnectTo(exchange.host, exchange.port);
        if (fd < 0) {
            return false;
        }
        connection.socket = std::make_shared<Socket>(fd);
        connection.ssl = OpenTls(ctx, fd, exchange.host);
        if (!connection.ssl) {
            connection = KeptConnection();
            return false;
        }
    }
    if (!ExchangeOn(connection.ssl.get(), exchange)) {
        // Part of an answer may still be unread on this connection and would be taken for the
        // start of the next one, so it is dropped and the next call opens another.
        connection = KeptConnection();
        return false;
    }
    return true;
}

}  // namespace kalvex::bench
