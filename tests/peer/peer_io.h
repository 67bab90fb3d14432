// Socket plumbing shared by the loopback peers: owned descriptors, a stop signal that every
// wait watches, and a listener that serves each connection on a thread of its own.
#pragma once

#include <poll.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace kalvex::test::detail {

// An owned file descriptor, closed on destruction.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        Reset(std::exchange(other.fd_, -1));
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { Reset(); }

    int Get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void Reset(int fd = -1);

  private:
    int fd_ = -1;
};

enum class Ready { Yes, Timeout, Stopped };

// A one-way stop signal. Raising it makes an eventfd readable for good, so every poll() that
// watches it returns at once; no wait of a peer thread ever blocks without watching it.
class Stopper {
  public:
    Stopper();
    void Raise();

    // Polls `fds` (negative descriptors are skipped) until one has an event, the stop is
    // raised or `timeoutMs` passes (negative: no limit).
    Ready Poll(pollfd* fds, std::size_t count, int timeoutMs = -1) const;
    Ready Wait(int fd, short events, int timeoutMs = -1) const;
    // True when `duration` passed, false when stopped first.
    bool Sleep(std::chrono::milliseconds duration) const;

  private:
    Fd event_;
    std::atomic<bool> raised_{false};
};

// Appends what `fd` (non-blocking) has to `buffer`, waiting for at least one byte; false at end
// of stream, on error or on stop.
bool RecvSome(int fd, std::string& buffer, const Stopper& stop);
// Sends all of `data` on the non-blocking `fd` without raising SIGPIPE.
bool SendAll(int fd, std::string_view data, const Stopper& stop);
// Reads and drops incoming bytes until the other side closes, an error, the stop or
// `timeoutMs` (negative: no limit).
void DrainUntilClosed(int fd, const Stopper& stop, int timeoutMs = -1);
// Sends FIN, then lets the other side finish: closing with unread input would reset the
// connection and could destroy a reply the client has not read yet.
void HalfCloseAndDrain(int fd, const Stopper& stop);
// Makes the coming close() abortive (RST).
void SetAbortiveClose(int fd);

// A socket bound to 127.0.0.1 on `port` (0: an ephemeral one); the port bound
// is written back to `port`.
Fd BindLoopback(std::uint16_t& port);

// Listens on 127.0.0.1 (`port`, 0 for an ephemeral one) from construction on and hands each
// accepted connection (non-blocking, TCP_NODELAY) to `serve` on a thread of its own. Finished
// connection threads are joined as new ones start; destruction raises the stop and joins all.
class LoopbackServer {
  public:
    using Serve = std::function<void(Fd, const Stopper&)>;

    explicit LoopbackServer(Serve serve, std::uint16_t port = 0);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::uint16_t Port() const { return port_; }

  private:
    void AcceptLoop();

    Serve serve_;
    Stopper stop_;
    std::uint16_t port_ = 0;
    Fd listener_;
    std::thread thread_;
};

}  // namespace kalvex::test::detail
