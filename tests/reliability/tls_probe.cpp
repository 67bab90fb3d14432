// The permissive TLS client of the fault matrix.
#include "tls_probe.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <memory>

#include "openssl_handles.h"
#include "peer_io.h"

namespace kalvex::test {
namespace {

// Connects to a loopback port and runs one TLS client handshake on that same socket, returning
// true only when both succeed; the time-outs set before connecting therefore bound the handshake's
// reads and writes as well.
constexpr int kTimeoutSeconds = 5;

bool ConnectLoopback(const detail::Fd& socket, std::uint16_t port) {
    if (socket.Get() < 0) {
        return false;
    }
    // The limits go on before connect, because on Linux the send time-out also bounds a blocking
    // connect.
    const timeval timeout{kTimeoutSeconds, 0};
    setsockopt(socket.Get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(socket.Get(), SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return connect(socket.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

bool PermissiveHandshake(std::uint16_t port, int maxVersion, const std::string& cipherList) {
    const detail::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!ConnectLoopback(socket, port)) {
        return false;
    }
    pki::SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()));
    if (!ctx) {
        return false;
    }
    SSL_CTX_set_security_level(ctx.get(), 0);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);
    const bool configured = SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION) == 1 &&
                            SSL_CTX_set_max_proto_version(ctx.get(), maxVersion) == 1 &&
                            SSL_CTX_set_cipher_list(ctx.get(), cipherList.c_str()) == 1;
    // A version or cipher list that OpenSSL refuses leaves this null, so the steps below are
    // skipped and the answer is false.
    pki::SslPtr ssl(configured ? SSL_new(ctx.get()) : nullptr);
    const bool done = ssl && SSL_set_fd(ssl.get(), socket.Get()) == 1 &&
                      SSL_set_tlsext_host_name(ssl.get(), "localhost") == 1 &&
                      SSL_connect(ssl.get()) == 1;
    if (done) {
        SSL_shutdown(ssl.get());
    }
    // Failed calls leave entries in OpenSSL's per-thread error queue, where a later SSL_get_error
    // on this thread could misread them.
    ERR_clear_error();
    return done;
}

}  // namespace kalvex::test
