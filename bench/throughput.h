// Calls per second with several threads at once, each making its own calls
// with its own record.
#pragma once

#include <KalvexApi/KalvexApi.h>

#include <chrono>
#include <cstddef>
#include <functional>

namespace kalvex::bench {

struct Throughput {
    int threads = 0;
    std::size_t calls = 0;
    std::size_t failures = 0;
    double seconds = 0.0;       // wall time of the whole run
    double cpuMsPerCall = 0.0;  // the process's CPU time over the calls
    double medianCallMs = 0.0;  // wall time of one call, as each thread saw it
    double CallsPerSecond() const { return seconds > 0.0 ? calls / seconds : 0.0; }
};

// One exchange, with the calling thread's own record; true when it got the
// expected answer. Called from several threads at once.
using ThreadCall = std::function<bool(SmsInfo& record)>;

// `threads` threads start together and each makes calls until it has made
// `callsPerThread` of them or `time` has passed.
Throughput MeasureThroughput(const ThreadCall& call, int threads, int callsPerThread,
                             std::chrono::milliseconds time);

}  // namespace kalvex::bench
