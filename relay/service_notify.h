// What the relay tells the service manager (systemd's notify protocol, by
// libsystemd's sd_notify): ready, reloading, stopping, a status line, and
// the watchdog's keep-alive, which goes only while every loop that must
// keep turning has turned within its limit, so that a relay stuck in one
// of them is restarted. Started by anything else (no NOTIFY_SOCKET), all of
// it does nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "loop_watch.h"

namespace kalvex::relay {

// Sends `assignments` ("READY=1\nSTATUS=...") to the service manager.
void NotifyServiceManager(const std::string& assignments);
// The same for a reload's start: RELOADING=1 with the monotonic time.
void NotifyReloading(const std::string& status);

// Sends WATCHDOG=1 at half the interval the service manager asks for
// (WATCHDOG_USEC), while `loops` has no stuck loop.
class Watchdog {
  public:
    // `nowMs`: the clock of `loops`' turns; `log` hears when the keep-alive
    // stops (which loop is stuck) and when it goes again.
    Watchdog(const LoopWatch& loops, std::function<std::int64_t()> nowMs,
             std::function<void(const std::string&)> log);
    ~Watchdog();
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    // Starts the keep-alive when the service manager asks for one.
    void Start();

  private:
    void Run(std::int64_t intervalMs);

    const LoopWatch& loops_;
    std::function<std::int64_t()> nowMs_;
    std::function<void(const std::string&)> log_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace kalvex::relay
