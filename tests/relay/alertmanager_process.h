// Debian's Prometheus Alertmanager as a process for the relay's tests: on
// loopback, one receiver whose webhook points at a relay, grouping by alert
// name with short waits; alone, or a peer of a cluster (gossip on a port of
// its own, the other peers named).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "child_process.h"
#include "scratch_directory.h"

namespace kalvex::test {

struct AlertmanagerSetup {
    std::string webhook;                // the receiver's URL
    std::string repeatInterval = "1h";  // the reminder of a still-firing alert
    std::uint16_t clusterPort = 0;      // 0: no cluster
    std::vector<std::uint16_t> peers;   // the other peers' cluster ports
    std::string peerTimeout = "15s";    // how long a later peer waits for an earlier one
};

class Alertmanager {
  public:
    explicit Alertmanager(const std::string& webhook, const std::string& repeatInterval = "1h");
    explicit Alertmanager(const AlertmanagerSetup& setup);

    bool Ready() const { return ready_; }
    std::string Url(const std::string& path) const;
    // Posts alerts named `name` for these instances, ending at `endsAt`
    // (a time in the past resolves them), starting at `startsAt` (default:
    // a minute before this Alertmanager started). The HTTP status.
    long Post(const std::string& name, const std::vector<std::string>& instances,
              std::chrono::system_clock::time_point endsAt,
              std::optional<std::chrono::system_clock::time_point> startsAt = std::nullopt);
    std::chrono::system_clock::time_point Start() const { return start_; }
    // The members its cluster status shows (itself included); 0 without one.
    std::size_t ClusterPeers() const;

  private:
    ScratchDirectory scratch_;
    std::uint16_t port_;
    std::unique_ptr<RunningProgram> program_;
    bool ready_ = false;
    std::chrono::system_clock::time_point start_ =
        std::chrono::system_clock::now() - std::chrono::minutes(1);
};

}  // namespace kalvex::test
