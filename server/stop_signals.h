// The orderly stop of a server program on SIGTERM and SIGINT, and for a
// program that reloads its configuration SIGHUP, without signal handlers:
// the signals are blocked in every thread and one thread receives them with
// sigwait().
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace kalvex::server {

// Blocks SIGTERM and SIGINT in the calling thread. Called first in main, so
// every thread started later inherits the mask. Throws std::runtime_error.
void BlockStopSignals();
// Blocks SIGHUP too, for a program that reloads on it (ReloadSignal...).
void BlockReloadSignal();

// A thread that waits for SIGTERM or SIGINT and then calls `onStop` once.
// The signals must already be blocked (BlockStopSignals).
class StopSignalWatcher {
  public:
    explicit StopSignalWatcher(std::function<void()> onStop);
    // The same, and `onReload` on the watcher's thread for each SIGHUP before
    // the stop (BlockReloadSignal first).
    StopSignalWatcher(std::function<void()> onStop, std::function<void()> onReload);
    // Ends the thread, whether or not a signal came.
    ~StopSignalWatcher();
    StopSignalWatcher(const StopSignalWatcher&) = delete;
    StopSignalWatcher& operator=(const StopSignalWatcher&) = delete;

  private:
    void Wait();

    std::function<void()> onStop_;
    std::function<void()> onReload_;
    std::atomic<bool> closing_{false};
    std::atomic<bool> finished_{false};
    std::thread thread_;
};

}  // namespace kalvex::server
