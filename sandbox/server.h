// The gateway served over HTTPS: routes, answers and the request log.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "gateway.h"
#include "tls_files.h"

namespace httplib {
class SSLServer;
}

namespace kalvex::sandbox {

class SandboxServer {
  public:
    // Serves `gateway`, which must outlive the server, with the certificate
    // of `tls`. With `logRequests`, one line per request goes to stderr.
    // Throws std::runtime_error when the certificate or key cannot be used.
    SandboxServer(Gateway& gateway, const TlsFiles& tls, bool logRequests);
    ~SandboxServer();
    SandboxServer(const SandboxServer&) = delete;
    SandboxServer& operator=(const SandboxServer&) = delete;

    // Binds and listens on `address`; returns the port, the one chosen by
    // the system when `port` is 0. Connections are queued from here on.
    // Throws std::runtime_error.
    int Listen(const std::string& address, int port);

    // Serves until Stop(); false when serving failed.
    bool Serve();

    // Ends Serve(), and cuts short answers held back on purpose. May be
    // called from any thread, also before Serve() has begun.
    void Stop();

  private:
    void Route(bool logRequests);
    // Waits `delay` unless a stop comes first.
    void Hold(std::chrono::milliseconds delay);

    Gateway& gateway_;
    std::unique_ptr<httplib::SSLServer> server_;

    std::mutex mutex_;  // guards the two flags
    std::condition_variable changed_;
    bool stopRequested_ = false;
    bool serveEnded_ = false;
};

}  // namespace kalvex::sandbox
