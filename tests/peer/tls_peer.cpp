// The TLS peer's server loop: the handshake, reading requests, the scripted replies.
#include "tls_peer.h"

#include <algorithm>
#include <deque>
#include <stdexcept>
#include <string_view>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "http_read.h"
#include "openssl_handles.h"
#include "peer_io.h"

namespace kalvex::test {
namespace {

using detail::Fd;
using detail::Ready;
using detail::Stopper;

using pki::BioPtr;
using pki::KeyPtr;
using pki::SslCtxPtr;
using pki::SslPtr;
using pki::X509Ptr;

// Plays the server side of one scripted HTTPS exchange per connection. LoopbackServer calls
// Impl::Serve on a thread for each client; it does the handshake through TlsStream, reads one
// request, logs it, takes the next Reply and sends it, then ends the connection as that reply
// says. Connection threads share the context and the options, which are const, and the reply
// queue, which replyMutex guards. Errors while the context is built throw from here with OpenSSL's
// reason, whereas errors on a connection simply end it.
void Check(bool ok, const std::string& what) {
    if (ok) {
        return;
    }
    char reason[256] = "";
    ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
    ERR_clear_error();
    throw std::runtime_error("TlsPeer: " + what + ": " + reason);
}

BioPtr PemBio(const std::string& pem) {
    // The BIO reads the string in place without copying it, so `pem` must outlive it. In LoadCert
    // and LoadKey the temporary BIO lives until the end of the full expression, which is long
    // enough for the parse.
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    Check(bio != nullptr, "PEM buffer");
    return bio;
}

X509Ptr LoadCert(const std::string& pem) {
    X509Ptr cert(PEM_read_bio_X509(PemBio(pem).get(), nullptr, nullptr, nullptr));
    Check(cert != nullptr, "certificate PEM");
    return cert;
}

KeyPtr LoadKey(const std::string& pem) {
    KeyPtr key(PEM_read_bio_PrivateKey(PemBio(pem).get(), nullptr, nullptr, nullptr));
    Check(key != nullptr, "key PEM");
    return key;
}

// A server context presenting the chosen certificate (with the CA behind it, unless
// self-signed) and limited as `options` says; OpenSSL's defaults where they say nothing.
SslCtxPtr MakeContext(const PeerOptions& options) {
    const TestPki& pki = TestPki::Get();
    const pki::Credentials* leaf = &pki.valid;
    switch (options.cert) {
        case PeerCert::Valid:
            break;
        case PeerCert::WrongHost:
            leaf = &pki.wrongHost;
            break;
        case PeerCert::Expired:
            leaf = &pki.expired;
            break;
        case PeerCert::SelfSigned:
            leaf = &pki.selfSigned;
            break;
    }
    SslCtxPtr ctx(SSL_CTX_new(TLS_server_method()));
    Check(ctx != nullptr, "SSL_CTX_new");
    // The context takes references of its own, so the temporaries from LoadCert and LoadKey may go
    // at the end of this statement. The certificate is set before the key, and the last call
    // confirms that the two belong together.
    Check(SSL_CTX_use_certificate(ctx.get(), LoadCert(leaf->certPem).get()) == 1 &&
              SSL_CTX_use_PrivateKey(ctx.get(), LoadKey(leaf->keyPem).get()) == 1 &&
              SSL_CTX_check_private_key(ctx.get()) == 1,
          "server certificate");
    if (options.cert != PeerCert::SelfSigned) {
        Check(SSL_CTX_add1_chain_cert(ctx.get(), LoadCert(pki.ca.certPem).get()) == 1,
              "CA chain certificate");
    }
    if (options.minTlsVersion != 0) {
        Check(SSL_CTX_set_min_proto_version(ctx.get(), options.minTlsVersion) == 1,
              "minimum TLS version");
    }
    if (options.maxTlsVersion != 0) {
        Check(SSL_CTX_set_max_proto_version(ctx.get(), options.maxTlsVersion) == 1,
              "maximum TLS version");
    }
    if (!options.cipherList.empty()) {
        Check(SSL_CTX_set_cipher_list(ctx.get(), options.cipherList.c_str()) == 1,
              "cipher list " + options.cipherList);
    }
    return ctx;
}

// TLS on a non-blocking socket: each call retries as OpenSSL asks, waiting on the socket with
// the stop in view. Every call is false once the connection fails, ends or the peer stops.
class TlsStream {
  public:
    TlsStream(SSL* ssl, const Stopper& stop) : ssl_(ssl), stop_(stop) {}

    bool Accept() {
        return Retry([this] { return SSL_accept(ssl_); });
    }
    bool ReadSome(std::string& buffer) {
        char chunk[16384];
        int n = 0;
        // Retry reports just success or failure, so the byte count leaves through the captured
        // `n`, which is positive whenever Retry returns true.
        if (!Retry([&] { return n = SSL_read(ssl_, chunk, sizeof chunk); })) {
            return false;
        }
        buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }
    bool Write(std::string_view data) {
        // OpenSSL wants a write that is retried to come with the same buffer and length, which
        // holds because the lambda repeats the same call. Empty data counts as written, since a
        // result of 0 from SSL_write would look like a failure to Retry.
        const int size = static_cast<int>(data.size());
        return data.empty() || Retry([&] { return SSL_write(ssl_, data.data(), size); });
    }
    // Sends close_notify; the client's own close_notify is not waited for.
    bool Shutdown() {
        return Retry([this] {
            // SSL_shutdown gives 0 when our close_notify is out and the client's has not come yet.
            // That is all that is wanted here, so it becomes 1, which Retry takes as success.
            int r = SSL_shutdown(ssl_);
            return r == 0 ? 1 : r;
        });
    }

  private:
    template <class Op>
    bool Retry(Op op) {
        for (;;) {
            // SSL_get_error also looks at this thread's error queue, so an entry left by an
            // earlier call could turn a plain "try again" into a failure.
            ERR_clear_error();
            int r = op();
            if (r > 0) {
                return true;
            }
            int error = SSL_get_error(ssl_, r);
            // The direction comes from OpenSSL and not from the operation, as a read may need the
            // socket writable and a write may need it readable. Any other error leaves 0, which
            // ends the retries.
            short events = error == SSL_ERROR_WANT_READ    ? POLLIN
                           : error == SSL_ERROR_WANT_WRITE ? POLLOUT
                                                           : 0;
            if (events == 0 || stop_.Wait(SSL_get_fd(ssl_), events) != Ready::Yes) {
                ERR_clear_error();
                return false;
            }
        }
    }

    SSL* ssl_;
    const Stopper& stop_;
};

// The reply bytes as scripted: the first delay, then pieces with pauses between them.
bool SendReplyBytes(TlsStream& tls, const Reply& reply, const Stopper& stop) {
    if (!stop.Sleep(reply.delayBefore)) {
        return false;
    }
    std::string_view rest = reply.bytes;
    // Ten bytes with a pieceSize of 4 go out as 4, 4 and 2 with two pauses, none after the last
    // piece. With empty bytes the piece size may be 0, but then the loop does not run.
    const std::size_t piece = reply.pieceSize != 0 ? reply.pieceSize : rest.size();
    while (!rest.empty()) {
        const std::size_t size = std::min(piece, rest.size());
        if (!tls.Write(rest.substr(0, size))) {
            return false;
        }
        rest.remove_prefix(size);
        if (!rest.empty() && !stop.Sleep(reply.pieceDelay)) {
            return false;
        }
    }
    return true;
}

const char* ReasonPhrase(int status) {
    switch (status) {
        case 100:
            return "Continue";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 307:
            return "Temporary Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return "Status";
    }
}

}  // namespace

Reply Reply::Http(int status, std::string body, std::string extraHeaders) {
    Reply reply;
    // Http(404, "no") starts with "HTTP/1.1 404 Not Found" and has a Content-Length of 2, counted
    // in bytes. The blank line is added right after extraHeaders, so a last header without its
    // CRLF would swallow it.
    reply.bytes = "HTTP/1.1 " + std::to_string(status) + " " + ReasonPhrase(status) +
                  "\r\nContent-Length: " + std::to_string(body.size()) +
                  "\r\nConnection: close\r\n" + extraHeaders + "\r\n" + body;
    return reply;
}

Reply Reply::Raw(std::string bytes, End end) {
    Reply reply;
    reply.bytes = std::move(bytes);
    reply.end = end;
    return reply;
}

PeerOptions PeerOptions::WithCert(PeerCert cert) {
    PeerOptions options;
    options.cert = cert;
    return options;
}

PeerOptions PeerOptions::WithoutHandshake() {
    PeerOptions options;
    options.handshake = false;
    return options;
}

struct TlsPeer::Impl {
    // MakeContext reads the member `options`, not `opts`, which has been moved from; this relies
    // on `options` being declared before `ctx`.
    explicit Impl(PeerOptions opts) : options(std::move(opts)), ctx(MakeContext(options)) {}

    void Serve(Fd fd, const Stopper& stop);
    // The reply for the request just read: the first of those still queued;
    // the last one stays and serves every later request.
    Reply NextReply() {
        std::lock_guard<std::mutex> lock(replyMutex);
        // With A and B queued, the first request moves A out and later ones each get a copy of B.
        // Keeping the last one is what makes front() valid on every call.
        if (replies.size() == 1) {
            return replies.front();
        }
        Reply next = std::move(replies.front());
        replies.pop_front();
        return next;
    }

    const PeerOptions options;
    const SslCtxPtr ctx;
    detail::RequestLog log;
    std::mutex replyMutex;
    std::deque<Reply> replies{Reply::Http(200, "")};  // never empty
    // Last, so that its threads are joined before the members they use go away.
    detail::LoopbackServer server{
        [this](Fd fd, const Stopper& stop) { Serve(std::move(fd), stop); }, options.port};
};

void TlsPeer::Impl::Serve(Fd fd, const Stopper& stop) {
    if (!options.handshake) {
        detail::DrainUntilClosed(fd.Get(), stop);
        return;
    }
    // `ssl` is destroyed before the parameter `fd`, so the descriptor is still open while the SSL
    // object goes away. SSL_set_fd does not hand over ownership; Fd does the closing.
    SslPtr ssl(SSL_new(ctx.get()));
    if (!ssl || SSL_set_fd(ssl.get(), fd.Get()) != 1) {
        return;
    }
    TlsStream tls(ssl.get(), stop);
    detail::Reader reader([&tls](std::string& buffer) { return tls.ReadSome(buffer); });
    RecordedRequest request;
    // The order is that of the protocol: a client that sent Expect: 100-continue may hold its body
    // back until the interim answer arrives, so that goes out between head and body.
    if (!tls.Accept() || !detail::ReadHead(reader, request) ||
        (detail::ExpectsContinue(request) && !tls.Write("HTTP/1.1 100 Continue\r\n\r\n")) ||
        !detail::ReadBody(reader, request)) {
        return;
    }
    // Logged before the reply is sent, so a test that has its answer also finds the request in
    // Requests(). A request that breaks off is not logged.
    log.Add(std::move(request));
    const Reply reply = NextReply();
    if (!SendReplyBytes(tls, reply, stop)) {
        return;
    }
    switch (reply.end) {
        case Reply::End::CloseNotify:
            if (tls.Shutdown()) {
                detail::HalfCloseAndDrain(fd.Get(), stop);
            }
            break;
        case Reply::End::TcpClose:
            detail::HalfCloseAndDrain(fd.Get(), stop);
            break;
        case Reply::End::Reset:
            // Just sets the option; the reset itself happens when `fd` closes on return. Draining
            // first would let the client close in the normal way.
            detail::SetAbortiveClose(fd.Get());
            break;
        case Reply::End::Hold:
            detail::DrainUntilClosed(fd.Get(), stop);
            break;
    }
}

TlsPeer::TlsPeer(PeerOptions options) : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defaulted here because the unique_ptr needs the complete Impl to delete it.
TlsPeer::~TlsPeer() = default;

std::uint16_t TlsPeer::Port() const {
    return impl_->server.Port();
}

void TlsPeer::SetReply(Reply reply) {
    SetReplies({std::move(reply)});
}

void TlsPeer::SetReplies(std::vector<Reply> replies) {
    // Keeps the queue from becoming empty, which NextReply depends on. The assignment below
    // replaces the replies still queued rather than adding to them.
    if (replies.empty()) {
        replies.push_back(Reply::Http(200, ""));
    }
    std::lock_guard<std::mutex> lock(impl_->replyMutex);
    impl_->replies.assign(std::make_move_iterator(replies.begin()),
                          std::make_move_iterator(replies.end()));
}

std::vector<RecordedRequest> TlsPeer::Requests() const {
    return impl_->log.Snapshot();
}

}  // namespace kalvex::test
