// The raw client: connecting, writing bytes as given, reading until close or a deadline.
#include "raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace kalvex::test {

// Opens a loopback connection, plain or under TLS when a CA file is given, and exchanges bytes
// exactly as the test supplies them. A short receive time-out on the socket turns blocking reads
// into polls, so the handshake and `Read` can keep to a deadline. `ReadAnswers` calls `Read`
// repeatedly until `CompleteAnswers` finds enough whole HTTP answers in what has come in. `fd_`
// and `tls_` are the shared state: after `Close`, `Send` returns false and `Read` returns nothing.
// The TLS objects are owned here and freed together, also when the set-up stopped halfway, since
// OpenSSL accepts null in both calls.
struct RawClient::Tls {
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    ~Tls() {
        SSL_free(ssl);
        SSL_CTX_free(context);
    }
};

namespace {

// The longest a single receive blocks, and so about how far a read can overrun its limit. It must
// stay under a second, because `Connect` puts it wholly into the microseconds field: 50 ms becomes
// 50000.
constexpr std::chrono::milliseconds kPoll{50};

}  // namespace

// Returns null on any failure; the client's destructor then closes whatever was already opened.
std::unique_ptr<RawClient> RawClient::Connect(int port, const std::string& caFile) {
    // Writing to a connection the server has closed must fail, not end the test.
    static const bool ignoringSigpipe = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignoringSigpipe;
    std::unique_ptr<RawClient> client(new RawClient());
    client->fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (client->fd_ < 0) {
        return nullptr;
    }
    const timeval wait{0, static_cast<suseconds_t>(kPoll.count() * 1000)};
    setsockopt(client->fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    // A peer that stops reading makes a send fail after 5 seconds instead of hanging the test.
    const timeval sendLimit{5, 0};
    setsockopt(client->fd_, SOL_SOCKET, SO_SNDTIMEO, &sendLimit, sizeof sendLimit);
    // Small writes leave at once instead of waiting for earlier data to be acknowledged, so a
    // request sent in pieces is not held back.
    const int yes = 1;
    setsockopt(client->fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(client->fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return nullptr;
    }
    if (caFile.empty()) {
        return client;
    }
    client->tls_ = std::make_unique<Tls>();
    Tls& tls = *client->tls_;
    tls.context = SSL_CTX_new(TLS_client_method());
    // Only this file's certificates are trusted, as the system's own are not loaded.
    if (tls.context == nullptr || SSL_CTX_load_verify_file(tls.context, caFile.c_str()) != 1) {
        return nullptr;
    }
    SSL_CTX_set_verify(tls.context, SSL_VERIFY_PEER, nullptr);
    tls.ssl = SSL_new(tls.context);
    // The socket connects by address, so the name the certificate must carry is given here, both
    // to the server and to the check.
    if (tls.ssl == nullptr || SSL_set_fd(tls.ssl, client->fd_) != 1 ||
        SSL_set_tlsext_host_name(tls.ssl, "localhost") != 1 ||
        SSL_set1_host(tls.ssl, "localhost") != 1) {
        return nullptr;
    }
    // The handshake waits in steps of the receive time-out, up to 5 s.
    for (int attempt = 0; attempt < 100; ++attempt) {
        // A receive time-out shows up as WANT_READ and the call is repeated: 100 attempts of 50 ms
        // make the 5 seconds.
        const int result = SSL_connect(tls.ssl);
        if (result == 1) {
            return client;
        }
        if (SSL_get_error(tls.ssl, result) != SSL_ERROR_WANT_READ) {
            return nullptr;
        }
    }
    return nullptr;
}

RawClient::~RawClient() {
    Close();
}

// Freeing the TLS objects neither closes the socket nor sends a TLS closing alert, so the
// descriptor is closed separately. Repeated calls do nothing.
void RawClient::Close() {
    tls_.reset();
    if (fd_ >= 0) {
        close(fd_);
        fd_ = -1;
    }
}

// Ends only the sending direction; answers can still be read.
void RawClient::CloseSending() {
    if (fd_ >= 0) {
        shutdown(fd_, SHUT_WR);
    }
}

bool RawClient::Send(std::string_view bytes) {
    if (fd_ < 0) {
        return false;
    }
    if (tls_) {
        return SSL_write(tls_->ssl, bytes.data(), static_cast<int>(bytes.size())) ==
               static_cast<int>(bytes.size());
    }
    // `send` may take only part of the bytes, so the rest is offered again.
    while (!bytes.empty()) {
        const ssize_t sent = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0) {
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// With `enough` at 0 it reads until the peer closes or the time is up. Otherwise it may return
// more than asked, since a whole chunk is appended at a time.
RawClient::Received RawClient::Read(std::chrono::milliseconds limit, std::size_t enough) {
    Received received;
    const auto end = std::chrono::steady_clock::now() + limit;
    char chunk[16384];
    while (fd_ >= 0 && std::chrono::steady_clock::now() < end &&
           (enough == 0 || received.bytes.size() < enough)) {
        // Cleared so that an old value is not taken for a time-out or a reset; after an orderly
        // close it is still 0.
        errno = 0;
        int got = 0;
        bool timedOut = false;
        if (tls_) {
            got = SSL_read(tls_->ssl, chunk, sizeof chunk);
            if (got <= 0) {
                const int error = SSL_get_error(tls_->ssl, got);
                timedOut =
                    error == SSL_ERROR_WANT_READ ||
                    (error == SSL_ERROR_SYSCALL && (errno == EAGAIN || errno == EWOULDBLOCK));
                // `SSL_get_error` also looks at the thread's error queue, so leftovers would
                // distort the next result.
                ERR_clear_error();
            }
        } else {
            got = static_cast<int>(recv(fd_, chunk, sizeof chunk, 0));
            timedOut = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        if (got > 0) {
            received.bytes.append(chunk, static_cast<std::size_t>(got));
        } else if (!timedOut) {
            received.closed = true;
            received.reset = errno == ECONNRESET;
            break;
        }
    }
    return received;
}

RawClient::Received RawClient::ReadAnswers(int count, std::chrono::milliseconds limit) {
    Received all;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (CompleteAnswers(all.bytes) < count && !all.closed &&
           std::chrono::steady_clock::now() < end) {
        // Asking for a single byte returns as soon as anything arrives, so the count is checked
        // again after each piece.
        Received more = Read(kPoll * 2, 1);
        all.bytes += more.bytes;
        all.closed = more.closed;
        all.reset = more.reset;
    }
    return all;
}

// Counts answers whose head and body are both complete. "HTTP/1.1 200 OK", a line "Content-Length:
// 2" and the body "ok" have the head's end at 34 and need 34 + 4 + 2 = 40 bytes; with 39 the count
// stays 0.
int CompleteAnswers(std::string_view bytes) {
    int count = 0;
    while (true) {
        const std::size_t headEnd = bytes.find("\r\n\r\n");
        if (headEnd == std::string_view::npos) {
            return count;
        }
        std::size_t length = 0;
        const std::string head(bytes.substr(0, headEnd));
        const std::size_t field = head.find("Content-Length: ");
        if (field != std::string::npos) {
            // 16 is the length of "Content-Length: ", matched in exactly this spelling; a head
            // without it counts as having no body.
            length = std::strtoul(head.c_str() + field + 16, nullptr, 10);
        }
        if (bytes.size() < headEnd + 4 + length) {
            return count;
        }
        ++count;
        bytes.remove_prefix(headEnd + 4 + length);
    }
}

}  // namespace kalvex::test
