// An HTTP server: listeners (TLS or plain HTTP), each
// with its own router, served by a few threads for any number of
// connections. Every connection keeps the deadlines and limits of
// ServerLimits; see session.h for how one connection is served.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

#include <memory>
#include <string>
#include <vector>

#include "exchange.h"
#include "server_core.h"
#include "server_limits.h"

namespace kalvex::server {

// A TLS server context (TLS 1.2 at least) serving the certificate chain in
// `certFile` with the private key in `keyFile`. Throws std::runtime_error.
std::shared_ptr<boost::asio::ssl::context> MakeTlsContext(const std::string& certFile,
                                                          const std::string& keyFile);

class Listener;

class Server {
  public:
    // `logger` (may be empty) gets one record per request answered.
    Server(ServerLimits limits, RequestLogger logger, unsigned threads = 4);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Binds and listens on `address` (an IP address or a name such as
    // "localhost"; the first address it resolves to that binds) and returns
    // the port, the system's choice when `port` is 0. Requests are routed by
    // `router`; over TLS with `tls`, plain HTTP without. Connections are
    // queued from here on and served once Run() has begun. Call before
    // Run(). Throws std::runtime_error.
    int AddListener(const std::string& address, int port, Router router,
                    std::shared_ptr<boost::asio::ssl::context> tls = nullptr);

    // Serves until Stop(), on `threads` threads (the calling one among
    // them); returns once every connection is closed.
    void Run();

    // Stops accepting, lets every connection send what is ready (held
    // answers go out at once), then closes them all; Run() returns within
    // about half a second. May be called from any thread, also before Run().
    void Stop();

  private:
    // Ends the threads once every connection has closed, or at `limit`.
    void WaitForClosedSessions(std::shared_ptr<boost::asio::steady_timer> timer,
                               std::chrono::steady_clock::time_point limit);

    std::shared_ptr<ServerCore> core_;
    unsigned threads_;
    std::vector<std::shared_ptr<Listener>> listeners_;
};

}  // namespace kalvex::server
