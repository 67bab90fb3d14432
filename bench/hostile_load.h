// Connections that hold a server's resources without asking for anything:
// slowloris clients that finish the TLS handshake and then send a request
// head one byte at a time, and silent TCP connections that never start a
// handshake. Each is opened again whenever the server closes it, so the
// load stays in place for as long as the object lives.
#pragma once

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace kalvex::bench {

class HostileLoad {
  public:
    // Opens `slowloris` and `silent` connections to localhost:`port`,
    // trusting `caFile` for the handshakes.
    HostileLoad(int port, const std::string& caFile, int slowloris, int silent);
    // Closes them all.
    ~HostileLoad();
    HostileLoad(const HostileLoad&) = delete;
    HostileLoad& operator=(const HostileLoad&) = delete;

    // How often the server closed one of them (each was opened again).
    int Reopened() const { return reopened_; }

  private:
    void RunSlowloris(int count);
    void RunSilent(int count);

    int port_;
    std::string caFile_;
    std::atomic<bool> stop_{false};
    std::atomic<int> reopened_{0};
    std::vector<std::thread> threads_;
};

}  // namespace kalvex::bench
