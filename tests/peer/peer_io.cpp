// The peers' sockets: owned descriptors, the stop signal, the listener thread.
#include "peer_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace kalvex::test::detail {
namespace {

using Clock = std::chrono::steady_clock;

// Gives the test peers waits, reads and writes over non-blocking sockets that one Stopper can end
// together. RecvSome and SendAll try the socket first and turn to Stopper::Wait on EAGAIN, where
// the socket and the stop's eventfd are polled side by side. LoopbackServer runs AcceptLoop on its
// own thread; that loop hands each connection, with the shared stop, to the serve callback on a
// further thread and joins them all at the end. Failures while setting up throw with errno, while
// the send and receive helpers report theirs as false.
[[noreturn]] void ThrowErrno(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// Milliseconds left until `deadline`, or -1 without one.
int RemainingMs(bool limited, Clock::time_point deadline) {
    if (!limited) {
        return -1;
    }
    // Rounded up, so that 0.4 ms left becomes 1; rounded down it would be 0 and the wait would end
    // before its deadline. A deadline already passed gives 0, because poll() takes a negative
    // value as no limit.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Writes on a socket whose client has gone raise SIGPIPE in the writing thread (OpenSSL writes
// with plain write()). The peer's threads block it, so such a write fails with EPIPE instead
// and the signal, pending on a thread that soon ends, is never delivered.
void BlockSigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace

void Fd::Reset(int fd) {
    if (fd_ >= 0) {
        close(fd_);
    }
    fd_ = fd;
}

Stopper::Stopper() : event_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!event_) {
        ThrowErrno("eventfd");
    }
}

void Stopper::Raise() {
    // The exchange lets one caller write, however many raise the stop. Nothing here reads the
    // counter back, so the event stays readable for waits that begin later.
    if (!raised_.exchange(true)) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(event_.Get(), &one, sizeof one);
    }
}

Ready Stopper::Poll(pollfd* fds, std::size_t count, int timeoutMs) const {
    std::vector<pollfd> all(fds, fds + count);
    all.push_back({event_.Get(), POLLIN, 0});
    const bool limited = timeoutMs >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        int n = poll(all.data(), all.size(), RemainingMs(limited, deadline));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // The stop wins over a descriptor that became ready in the same round, and a failed poll()
        // counts as a stop too. The caller's revents are filled in for Ready::Yes alone.
        if (n < 0 || all.back().revents != 0) {
            return Ready::Stopped;
        }
        if (n == 0) {
            return Ready::Timeout;
        }
        for (std::size_t i = 0; i < count; ++i) {
            fds[i].revents = all[i].revents;
        }
        return Ready::Yes;
    }
}

Ready Stopper::Wait(int fd, short events, int timeoutMs) const {
    pollfd one{fd, events, 0};
    return Poll(&one, 1, timeoutMs);
}

bool Stopper::Sleep(std::chrono::milliseconds duration) const {
    // A negative duration must become 0 here, since Wait would take it as no limit. The descriptor
    // -1 below is skipped by poll(), which leaves the stop and the timeout as the two ways out.
    auto ms = std::max<std::chrono::milliseconds::rep>(duration.count(), 0);
    return Wait(-1, 0, static_cast<int>(ms)) == Ready::Timeout;
}

bool RecvSome(int fd, std::string& buffer, const Stopper& stop) {
    char chunk[16384];
    for (;;) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n > 0) {
            buffer.append(chunk, static_cast<std::size_t>(n));
            return true;
        }
        if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            return false;
        }
        // EINTR skips the wait and goes straight back to recv().
        if (errno == EAGAIN && stop.Wait(fd, POLLIN) != Ready::Yes) {
            return false;
        }
    }
}

bool SendAll(int fd, std::string_view data, const Stopper& stop) {
    while (!data.empty()) {
        ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n >= 0) {
            data.remove_prefix(static_cast<std::size_t>(n));
        } else if (errno == EAGAIN) {
            if (stop.Wait(fd, POLLOUT) != Ready::Yes) {
                return false;
            }
        } else if (errno != EINTR) {
            return false;
        }
    }
    return true;
}

void DrainUntilClosed(int fd, const Stopper& stop, int timeoutMs) {
    const bool limited = timeoutMs >= 0;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    char chunk[4096];
    // The deadline covers the whole drain, not each read: with a limit of 1000 ms, bytes arriving
    // after 900 ms leave 100 ms for the rest, so a client that keeps sending cannot prolong it.
    while (stop.Wait(fd, POLLIN, RemainingMs(limited, deadline)) == Ready::Yes) {
        ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR)) {
            return;
        }
    }
}

void HalfCloseAndDrain(int fd, const Stopper& stop) {
    shutdown(fd, SHUT_WR);
    DrainUntilClosed(fd, stop, 1000);
}

void SetAbortiveClose(int fd) {
    linger abortive{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

Fd BindLoopback(std::uint16_t& port) {
    Fd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        ThrowErrno("socket");
    }
    const int reuse = 1;
    setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t size = sizeof addr;
    if (bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
        ThrowErrno(("bind 127.0.0.1:" + std::to_string(port)).c_str());
    }
    // For port 0 the kernel chose the number, and getsockname() has put it into addr.
    port = ntohs(addr.sin_port);
    return fd;
}

// The order of the members matters: port_ is declared before listener_, so it holds the requested
// port when BindLoopback reads it and writes the real one back. The thread starts last, once
// everything AcceptLoop uses is ready.
LoopbackServer::LoopbackServer(Serve serve, std::uint16_t port)
    : serve_(std::move(serve)), port_(port), listener_(BindLoopback(port_)) {
    if (listen(listener_.Get(), SOMAXCONN) != 0) {
        ThrowErrno("listen");
    }
    thread_ = std::thread([this] { AcceptLoop(); });
}

LoopbackServer::~LoopbackServer() {
    // The stop has to come before the join: it ends AcceptLoop's wait, and AcceptLoop in turn
    // joins the connection threads, which watch the same stop.
    stop_.Raise();
    thread_.join();
}

void LoopbackServer::AcceptLoop() {
    BlockSigpipe();  // connection threads inherit the mask
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::list<Worker> workers;
    while (stop_.Wait(listener_.Get(), POLLIN) == Ready::Yes) {
        Fd conn(accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
        if (!conn) {
            if (errno != EAGAIN && errno != EINTR && errno != ECONNABORTED) {
                // The refused connection stays queued and keeps the listener readable, so without
                // this pause the loop would spin.
                stop_.Sleep(std::chrono::milliseconds(10));  // e.g. out of descriptors
            }
            continue;
        }
        int on = 1;
        setsockopt(conn.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // A worker sets its flag as its last step, so joining a flagged one hardly waits, and the
        // accept loop is not held up by connections still being served.
        workers.remove_if([](Worker& w) {
            if (!w.done->load()) {
                return false;
            }
            w.thread.join();
            return true;
        });
        auto done = std::make_shared<std::atomic<bool>>(false);
        try {
            std::thread thread([this, done, conn = std::move(conn)]() mutable {
                serve_(std::move(conn), stop_);
                done->store(true);
            });
            workers.push_back({std::move(thread), done});
        } catch (const std::system_error&) {
            // No thread to be had: the connection is dropped (closed with the lambda).
        }
    }
    for (auto& worker : workers) {
        worker.thread.join();
    }
}

}  // namespace kalvex::test::detail
