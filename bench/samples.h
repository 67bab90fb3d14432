// Per-call timings: wall time and the process's CPU time of each call, and
// their medians. A measurement is bounded both in calls and in time.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace kalvex::bench {

// The CPU time this process has used so far (all its threads), in ms.
double ProcessCpuMs();

struct Samples {
    std::vector<double> wallMs;  // one entry per measured call
    std::vector<double> cpuMs;
    std::size_t failures = 0;  // calls that did not get the expected answer

    std::size_t Calls() const { return wallMs.size(); }
    double MedianWallMs() const;
    double MedianCpuMs() const;
    double WallPercentileMs(double fraction) const;  // e.g. 0.9

    void Add(double wall, double cpu, bool ok);
    void Append(const Samples& more);
};

// The median of `values` (0 for none).
double Median(std::vector<double> values);

struct Budget {
    int warmupCalls = 0;                   // run first, not measured
    int calls = 100;                       // measured calls at most
    std::chrono::milliseconds time{5000};  // measured calls stop when this is used up
};

// Times `call` (which tells whether it got the expected answer) one call at
// a time, in this thread.
Samples Measure(const Budget& budget, const std::function<bool()>& call);

}  // namespace kalvex::bench
