// One listening address: accepts connections (TLS or plain) and starts a
// session for each, routed by the listener's own router.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <memory>
#include <string>

#include "router.h"
#include "server_core.h"

namespace kalvex::server {

class Listener : public std::enable_shared_from_this<Listener> {
  public:
    // Over TLS with `tls`, plain HTTP without.
    Listener(std::shared_ptr<ServerCore> core, Router router,
             std::shared_ptr<boost::asio::ssl::context> tls);

    // Binds `address` (the first address it resolves to that binds) and
    // `port` (0: the system's choice) and returns the port. Throws
    // std::runtime_error.
    int Bind(const std::string& address, int port);
    // Accepts from here on, on the server's threads.
    void Start();
    // Stops accepting; from any thread.
    void Close();

  private:
    bool TryBind(const boost::asio::ip::tcp::endpoint& endpoint);
    void Accept();
    void OnAccept(boost::system::error_code error, boost::asio::ip::tcp::socket socket);

    std::shared_ptr<ServerCore> core_;
    const Router router_;
    std::shared_ptr<boost::asio::ssl::context> tls_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer retry_;
};

}  // namespace kalvex::server
