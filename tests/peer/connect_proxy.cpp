// An HTTP CONNECT proxy on loopback for the tests, tunnelling to one peer.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>

#include "http_read.h"
#include "peer_io.h"
#include "tls_peer.h"

namespace kalvex::test {
namespace {

using detail::Fd;
using detail::Ready;
using detail::Stopper;

// The port of "CONNECT 127.0.0.1:<port> HTTP/1.1" or "CONNECT localhost:<port> HTTP/1.1";
// nothing for any other request: the proxy reaches no host but this one.
std::optional<std::uint16_t> LoopbackTarget(const std::string& requestLine) {
    const std::string prefix = "CONNECT ";
    auto end = requestLine.find(' ', prefix.size());
    if (requestLine.compare(0, prefix.size(), prefix) != 0 || end == std::string::npos) {
        return std::nullopt;
    }
    std::string authority = requestLine.substr(prefix.size(), end - prefix.size());
    auto colon = authority.rfind(':');
    if (colon == std::string::npos) {
        return std::nullopt;
    }
    std::string host = authority.substr(0, colon);
    std::string port = authority.substr(colon + 1);
    if ((host != "127.0.0.1" && host != "localhost") || port.empty() || port.size() > 5 ||
        port.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    unsigned long value = std::stoul(port);
    if (value == 0 || value > 65535) {
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

// A non-blocking connection to 127.0.0.1:`port`, or an empty Fd.
Fd ConnectLoopback(std::uint16_t port, const Stopper& stop) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (!fd || (connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 &&
                errno != EINPROGRESS)) {
        return Fd();
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (stop.Wait(fd.Get(), POLLOUT, 5000) != Ready::Yes ||
        getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) {
        return Fd();
    }
    return fd;
}

// Copies bytes both ways until both sides have closed. An end of stream on one side is passed
// on as a half-close; an error on one side resets the other.
void Pump(int a, int b, const Stopper& stop) {
    const int fds[2] = {a, b};
    bool open[2] = {true, true};  // open[i]: fds[i] may still send
    while (open[0] || open[1]) {
        pollfd polled[2] = {{open[0] ? a : -1, POLLIN, 0}, {open[1] ? b : -1, POLLIN, 0}};
        if (stop.Poll(polled, 2) != Ready::Yes) {
            return;
        }
        for (int i = 0; i < 2; ++i) {
            if (polled[i].revents == 0) {
                continue;
            }
            char chunk[16384];
            ssize_t n = recv(fds[i], chunk, sizeof chunk, 0);
            if (n > 0) {
                if (!detail::SendAll(fds[1 - i], {chunk, static_cast<std::size_t>(n)}, stop)) {
                    detail::SetAbortiveClose(fds[i]);
                    return;
                }
            } else if (n == 0) {
                shutdown(fds[1 - i], SHUT_WR);
                open[i] = false;
            } else if (errno != EAGAIN && errno != EINTR) {
                detail::SetAbortiveClose(fds[1 - i]);
                return;
            }
        }
    }
}

void Tunnel(Fd client, const Stopper& stop, detail::RequestLog& log) {
    detail::Reader reader(
        [&](std::string& buffer) { return detail::RecvSome(client.Get(), buffer, stop); });
    RecordedRequest head;
    if (!detail::ReadHead(reader, head)) {
        return;
    }
    log.Add(head);
    auto port = LoopbackTarget(head.requestLine);
    Fd target = port ? ConnectLoopback(*port, stop) : Fd();
    if (!target) {
        const std::string refusal =
            std::string(port ? "HTTP/1.1 502 Bad Gateway" : "HTTP/1.1 403 Forbidden") +
            "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        if (detail::SendAll(client.Get(), refusal, stop)) {
            detail::HalfCloseAndDrain(client.Get(), stop);
        }
        return;
    }
    if (detail::SendAll(client.Get(), "HTTP/1.1 200 Connection established\r\n\r\n", stop) &&
        detail::SendAll(target.Get(), reader.TakeBuffered(), stop)) {
        Pump(client.Get(), target.Get(), stop);
    }
}

}  // namespace

struct ConnectProxy::Impl {
    detail::RequestLog log;
    // Last, so that its threads are joined before the log goes away.
    detail::LoopbackServer server{
        [this](Fd client, const Stopper& stop) { Tunnel(std::move(client), stop, log); }};
};

ConnectProxy::ConnectProxy() : impl_(std::make_unique<Impl>()) {}

ConnectProxy::~ConnectProxy() = default;

std::uint16_t ConnectProxy::Port() const {
    return impl_->server.Port();
}

std::vector<RecordedRequest> ConnectProxy::Requests() const {
    return impl_->log.Snapshot();
}

}  // namespace kalvex::test
