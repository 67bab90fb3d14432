// The two streams a session serves over, plain TCP and TLS over TCP, and
// what differs between them: the TLS handshake at the start and the TLS
// close at the end. Both carry the deadlines of beast::tcp_stream.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include <type_traits>
#include <utility>

namespace kalvex::server {

using PlainStream = boost::beast::tcp_stream;
using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

template <class Stream>
inline constexpr bool kIsTls = std::is_same_v<Stream, TlsStream>;

// The TCP socket beneath `stream`.
template <class Stream>
boost::asio::ip::tcp::socket& SocketOf(Stream& stream) {
    return boost::beast::get_lowest_layer(stream).socket();
}

// The server's side of the TLS handshake; `done(error_code)` after it.
template <class Done>
void AsyncTlsHandshake(TlsStream& stream, Done&& done) {
    stream.async_handshake(boost::asio::ssl::stream_base::server, std::forward<Done>(done));
}

// The TLS close (close_notify); `done(error_code)` after it.
template <class Done>
void AsyncTlsClose(TlsStream& stream, Done&& done) {
    stream.async_shutdown(std::forward<Done>(done));
}

}  // namespace kalvex::server
