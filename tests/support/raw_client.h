// A test client that writes exactly the bytes it is given to a loopback
// port, over TLS (trusting one CA file, with full verification) or plain
// TCP, and reads what comes back within a time limit.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace kalvex::test {

class RawClient {
  public:
    // Connects to 127.0.0.1:`port`; with a `caFile`, also completes a TLS
    // handshake for "localhost". nullptr when either fails.
    static std::unique_ptr<RawClient> Connect(int port, const std::string& caFile = "");
    ~RawClient();
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    bool Send(std::string_view bytes);

    struct Received {
        std::string bytes;
        bool closed = false;  // the server closed (or reset) the connection
        bool reset = false;   // ... with a TCP reset
    };
    // Reads until the connection closes, `limit` passes, or (when given)
    // `enough` bytes have come.
    Received Read(std::chrono::milliseconds limit, std::size_t enough = 0);
    // Reads until the bytes received hold `count` HTTP answers to be
    // complete (by Content-Length), or the connection closes, or `limit`.
    Received ReadAnswers(int count, std::chrono::milliseconds limit);

    // Closes the client's side at once.
    void Close();
    // Closes only the sending side (a TCP half-close; plain TCP only): the
    // answers can still be read.
    void CloseSending();
    // The socket, for poll(); -1 once closed.
    int Fd() const { return fd_; }

  private:
    RawClient() = default;
    struct Tls;

    int fd_ = -1;
    std::unique_ptr<Tls> tls_;
};

// How many complete HTTP answers (delimited by Content-Length) `bytes` holds.
int CompleteAnswers(std::string_view bytes);

}  // namespace kalvex::test
