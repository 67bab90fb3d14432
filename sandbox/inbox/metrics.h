// The sandbox's metrics in the Prometheus text format (version 0.0.4).
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "state_types.h"

namespace kalvex::sandbox::inbox {

// Requests to the gateway by (route, outcome), the fault rule's hits by
// kind, the credit of each account and the number of stored messages.
std::string MetricsText(
    const std::map<std::pair<std::string, std::string>, std::uint64_t>& requests,
    const std::map<std::string, std::uint64_t>& faultHits,
    const std::vector<AccountSummary>& accounts, std::size_t storedMessages);

}  // namespace kalvex::sandbox::inbox
