// Binding, accepting, and starting a session for each connection.
#include "listener.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <stdexcept>

#include "session.h"

namespace kalvex::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// A pause before accepting again when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptRetry{50};

}  // namespace

Listener::Listener(std::shared_ptr<ServerCore> core, Router router,
                   std::shared_ptr<net::ssl::context> tls)
    : core_(std::move(core)),
      router_(std::move(router)),
      tls_(std::move(tls)),
      acceptor_(net::make_strand(core_->Io())),
      retry_(acceptor_.get_executor()) {}
int Listener::Bind(const std::string& address, int port) {
    error_code error;
    const auto endpoints =
        tcp::resolver(core_->Io())
            .resolve(address, std::to_string(port),
                     tcp::resolver::passive | tcp::resolver::numeric_service, error);
    if (!error) {
        for (const auto& entry : endpoints) {
            if (TryBind(entry.endpoint())) {
                return acceptor_.local_endpoint().port();
            }
        }
    }
    throw std::runtime_error("cannot listen on " + address + " port " + std::to_string(port));
}

void Listener::Start() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->Accept(); });
}

void Listener::Close() {
    net::post(acceptor_.get_executor(), [self = shared_from_this()] {
        error_code ignored;
        self->acceptor_.close(ignored);
        self->retry_.cancel();
    });
}

// SO_REUSEADDR only: a second server on the same port must fail to bind
// rather than share the port.
bool Listener::TryBind(const tcp::endpoint& endpoint) {
    error_code error;
    acceptor_.open(endpoint.protocol(), error);
    if (!error) {
        acceptor_.set_option(tcp::acceptor::reuse_address(true), error);
    }
    if (!error) {
        acceptor_.bind(endpoint, error);
    }
    if (!error) {
        acceptor_.listen(net::socket_base::max_listen_connections, error);
    }
    if (error) {
        error_code ignored;
        acceptor_.close(ignored);
        return false;
    }
    return true;
}

void Listener::Accept() {
    acceptor_.async_accept(net::make_strand(core_->Io()),
                           [self = shared_from_this()](error_code error, tcp::socket socket) {
                               self->OnAccept(error, std::move(socket));
                           });
}

void Listener::OnAccept(error_code error, tcp::socket socket) {
    if (error == net::error::operation_aborted || !acceptor_.is_open() || core_->Stopping()) {
        return;
    }
    if (error) {
        // Out of descriptors, or the connection went before it was
        // taken: try again shortly rather than spin.
        retry_.expires_after(kAcceptRetry);
        retry_.async_wait([self = shared_from_this()](error_code waitError) {
            if (!waitError) {
                self->Accept();
            }
        });
        return;
    }
    error_code ignored;
    // An answer goes out as several TLS records; without this, Nagle
    // holds back the later ones until the client's delayed ACK.
    socket.set_option(tcp::no_delay(true), ignored);
    StartSession(std::move(socket), tls_.get(), router_, *core_, core_);
    Accept();
}
}  // namespace kalvex::server
