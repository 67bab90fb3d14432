// The notify protocol's messages and the watchdog's keep-alive thread.
#include "service_notify.h"

#include <systemd/sd-daemon.h>

#include <chrono>
#include <ctime>

namespace kalvex::relay {

void NotifyServiceManager(const std::string& assignments) {
    // A failure to tell is not the relay's to act on: systemd sees no
    // READY=1 and says so itself.
    (void)sd_notify(0, assignments.c_str());
}

// Reads CLOCK_MONOTONIC because the notify protocol compares MONOTONIC_USEC with that clock; a
// wall-clock time would not match.
void NotifyReloading(const std::string& status) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole microseconds, the rest of the nanoseconds dropped: 12 s and 345678900 ns give
    // 12345678.
    const long long usec = static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
    NotifyServiceManager("RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec) +
                         "\nSTATUS=" + status);
}

Watchdog::Watchdog(const LoopWatch& loops, std::function<std::int64_t()> nowMs,
                   std::function<void(const std::string&)> log)
    : loops_(loops), nowMs_(std::move(nowMs)), log_(std::move(log)) {}

Watchdog::~Watchdog() {
    {
        // Set under the mutex, so that Run() cannot miss it between its check and its wait. The
        // lock is released before the join, since Run() needs it to wake and leave.
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) {
        thread_.join();
    }
}

void Watchdog::Start() {
    std::uint64_t usec = 0;
    // Zero or less means that no keep-alive is asked for, or an error; no thread starts then, and
    // the destructor finds nothing to join.
    if (sd_watchdog_enabled(0, &usec) <= 0 || usec == 0) {
        return;
    }
    // Half the interval, in milliseconds: 30000000 µs give 15000. The floor of 1 keeps Run() from
    // spinning when `usec` is below 2000.
    const std::int64_t intervalMs =
        std::max<std::int64_t>(static_cast<std::int64_t>(usec / 2000), 1);
    thread_ = std::thread([this, intervalMs] { Run(intervalMs); });
}

void Watchdog::Run(std::int64_t intervalMs) {
    bool quiet = false;
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const std::string stuck = loops_.Stuck(nowMs_());
        if (stuck.empty()) {
            NotifyServiceManager("WATCHDOG=1");
            if (quiet && log_) {
                log_("watchdog: every loop turns again; the keep-alive goes again");
            }
            quiet = false;
        } else if (!quiet) {
            // Remembered so that a stall is told once, not at every turn.
            quiet = true;
            if (log_) {
                log_("watchdog: " + stuck +
                     ": no keep-alive goes, the service manager will restart the relay");
            }
            NotifyServiceManager("STATUS=stuck: " + stuck);
        }
        wake_.wait_for(lock, std::chrono::milliseconds(intervalMs), [this] { return stopping_; });
    }
}

}  // namespace kalvex::relay
