#include "server.h"

#include <openssl/ssl.h>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <stdexcept>
#include <thread>

#include "session.h"

namespace kalvex::server {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

// A pause before accepting again when the process is out of descriptors.
constexpr std::chrono::milliseconds kAcceptRetry{50};
// After the stop's grace, whatever is left is closed and the threads end.
constexpr std::chrono::milliseconds kStopLimit{600};
constexpr std::chrono::milliseconds kStopPoll{5};

}  // namespace

std::shared_ptr<net::ssl::context> MakeTlsContext(const std::string& certFile,
                                                  const std::string& keyFile) {
    auto context = std::make_shared<net::ssl::context>(net::ssl::context::tls_server);
    error_code error;
    context->use_certificate_chain_file(certFile, error);
    if (!error) {
        context->use_private_key_file(keyFile, net::ssl::context::pem, error);
    }
    if (error || SSL_CTX_check_private_key(context->native_handle()) != 1) {
        throw std::runtime_error("cannot use the certificate " + certFile + " with key " + keyFile);
    }
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                         net::ssl::context::no_sslv3);
    return context;
}

// Accepts connections on one address and starts a session for each.
class Listener : public std::enable_shared_from_this<Listener> {
  public:
    Listener(std::shared_ptr<ServerCore> core, Router router,
             std::shared_ptr<net::ssl::context> tls)
        : core_(std::move(core)),
          router_(std::move(router)),
          tls_(std::move(tls)),
          acceptor_(net::make_strand(core_->Io())),
          retry_(acceptor_.get_executor()) {}

    int Bind(const std::string& address, int port) {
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

    void Start() {
        net::post(acceptor_.get_executor(), [self = shared_from_this()] { self->Accept(); });
    }

    void Close() {
        net::post(acceptor_.get_executor(), [self = shared_from_this()] {
            error_code ignored;
            self->acceptor_.close(ignored);
            self->retry_.cancel();
        });
    }

  private:
    bool TryBind(const tcp::endpoint& endpoint) {
        error_code error;
        acceptor_.open(endpoint.protocol(), error);
        // SO_REUSEADDR only: a second server on the same port must fail to
        // bind rather than share the port.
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

    void Accept() {
        acceptor_.async_accept(net::make_strand(core_->Io()),
                               [self = shared_from_this()](error_code error, tcp::socket socket) {
                                   self->OnAccept(error, std::move(socket));
                               });
    }

    void OnAccept(error_code error, tcp::socket socket) {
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

    std::shared_ptr<ServerCore> core_;
    const Router router_;
    std::shared_ptr<net::ssl::context> tls_;
    tcp::acceptor acceptor_;
    net::steady_timer retry_;
};

Server::Server(ServerLimits limits, RequestLogger logger, unsigned threads)
    : core_(std::make_shared<ServerCore>(limits, std::move(logger))),
      threads_(threads == 0 ? 1 : threads) {}

Server::~Server() {
    // Connections that outlived Run(), or a Run() never called: closed, and
    // the handlers that refer to them let go.
    core_->CloseAll();
    for (const auto& listener : listeners_) {
        listener->Close();
    }
    core_->Io().restart();
    core_->Io().run_for(std::chrono::milliseconds(200));
}

int Server::AddListener(const std::string& address, int port, Router router,
                        std::shared_ptr<net::ssl::context> tls) {
    auto listener = std::make_shared<Listener>(core_, std::move(router), std::move(tls));
    const int bound = listener->Bind(address, port);
    listeners_.push_back(listener);
    return bound;
}

void Server::Run() {
    if (core_->Stopping()) {
        return;
    }
    for (const auto& listener : listeners_) {
        listener->Start();
    }
    // The listeners keep the io_context busy until Stop().
    std::vector<std::thread> threads;
    for (unsigned i = 1; i < threads_; ++i) {
        threads.emplace_back([this] { core_->Io().run(); });
    }
    core_->Io().run();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void Server::Stop() {
    net::post(core_->Io(), [this] {
        if (core_->Stopping()) {
            return;
        }
        for (const auto& listener : listeners_) {
            listener->Close();
        }
        core_->BeginStop();
        WaitForClosedSessions(std::make_shared<net::steady_timer>(core_->Io()),
                              std::chrono::steady_clock::now() + kStopLimit);
    });
}

void Server::WaitForClosedSessions(std::shared_ptr<net::steady_timer> timer,
                                   std::chrono::steady_clock::time_point limit) {
    if (core_->OpenSessionCount() == 0 || std::chrono::steady_clock::now() >= limit) {
        core_->Io().stop();
        return;
    }
    timer->expires_after(kStopPoll);
    timer->async_wait([this, timer, limit](error_code) { WaitForClosedSessions(timer, limit); });
}

}  // namespace kalvex::server
