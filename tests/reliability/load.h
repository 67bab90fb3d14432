// Running many calls on many threads at once, bounded in count and in time, and what the
// reliability tests check around them.
#pragma once

#include <KalvexApi/KalvexApi.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kalvex::test {

// What one call returned and left in its record.
struct CallResult {
    std::int32_t code = -1;
    SmsInfo info;
};

struct LoadShape {
    int threads = 16;
    int callsPerThread = 200;
    // No thread starts a call after this much time: the load ends even if calls are slow.
    std::chrono::seconds deadline{240};
};

// Calls `call(thread, index, record)` `callsPerThread` times on each of `threads` threads
// started together; every call gets a fresh record filled with EarlierRecord(). Returns
// each thread's results in call order; a thread that met the deadline has fewer.
using Call = std::function<std::int32_t(int thread, int index, SmsInfo& info)>;
std::vector<std::vector<CallResult>> RunLoad(const LoadShape& shape, const Call& call);

// The file descriptors this process has open.
std::size_t OpenDescriptorCount();

// "" when the two records hold the same values, else the name of the first field that
// differs, with both values.
std::string FirstDifference(const SmsInfo& actual, const SmsInfo& expected);

}  // namespace kalvex::test
