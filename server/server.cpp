// The server: its listeners, its threads, and the stop.
#include "server.h"

#include <openssl/ssl.h>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>

#include <stdexcept>
#include <thread>

#include "listener.h"

namespace kalvex::server {

namespace net = boost::asio;
using boost::system::error_code;

namespace {

// After the stop's grace, whatever is left is closed and the threads end.
constexpr std::chrono::milliseconds kStopLimit{600};
// The pause between two looks at the session count; a stop that runs to its limit makes about 120
// of them.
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
    // A certificate and a key can each load well and still not belong together; this check finds
    // that at startup instead of at the first handshake.
    if (error || SSL_CTX_check_private_key(context->native_handle()) != 1) {
        throw std::runtime_error("cannot use the certificate " + certFile + " with key " + keyFile);
    }
    SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
    context->set_options(net::ssl::context::default_workarounds | net::ssl::context::no_sslv2 |
                         net::ssl::context::no_sslv3);
    return context;
}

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
    // A stopped io_context returns from run_for at once, so without the restart the closes posted
    // above would not run. The 200 ms bound keeps a stuck connection from blocking the destructor.
    core_->Io().restart();
    core_->Io().run_for(std::chrono::milliseconds(200));
}

int Server::AddListener(const std::string& address, int port, Router router,
                        std::shared_ptr<net::ssl::context> tls) {
    auto listener = std::make_shared<Listener>(core_, std::move(router), std::move(tls));
    // Bind throws before the listener is stored, so a failed call leaves the server's list as it
    // was.
    const int bound = listener->Bind(address, port);
    listeners_.push_back(listener);
    return bound;
}

void Server::Run() {
    // True once a stop has been carried out. A Stop() called before Run() is merely queued, and
    // takes effect when the threads below begin to work.
    if (core_->Stopping()) {
        return;
    }
    for (const auto& listener : listeners_) {
        listener->Start();
    }
    // The listeners keep the io_context busy until Stop().
    std::vector<std::thread> threads;
    // Counts from 1 because the calling thread serves as well: with threads_ at 4, three are
    // started here.
    for (unsigned i = 1; i < threads_; ++i) {
        threads.emplace_back([this] { core_->Io().run(); });
    }
    core_->Io().run();
    for (std::thread& thread : threads) {
        thread.join();
    }
}

void Server::Stop() {
    // Posted, so the stop runs on a server thread whoever asks for it; a repeated call finds the
    // core stopping and does nothing.
    net::post(core_->Io(), [this] {
        if (core_->Stopping()) {
            return;
        }
        for (const auto& listener : listeners_) {
            listener->Close();
        }
        // Must precede the wait: from here on Register refuses new sessions, so the count can only
        // fall.
        core_->BeginStop();
        WaitForClosedSessions(std::make_shared<net::steady_timer>(core_->Io()),
                              std::chrono::steady_clock::now() + kStopLimit);
    });
}

void Server::WaitForClosedSessions(std::shared_ptr<net::steady_timer> timer,
                                   std::chrono::steady_clock::time_point limit) {
    if (core_->OpenSessionCount() == 0 || std::chrono::steady_clock::now() >= limit) {
        // Makes run() return on every thread, even with work left, which lets Run() join them and
        // return.
        core_->Io().stop();
        return;
    }
    timer->expires_after(kStopPoll);
    // The handler holds the timer, which keeps it alive from one poll to the next.
    timer->async_wait([this, timer, limit](error_code) { WaitForClosedSessions(timer, limit); });
}

}  // namespace kalvex::server
