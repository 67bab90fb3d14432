// Timing calls (wall and CPU time) within a bound of calls and time, and medians.
#include "samples.h"

#include <time.h>

#include <algorithm>
#include <cmath>

namespace kalvex::bench {

// Times a call repeatedly and sums up the results. Measure runs the warm-up calls, then records
// each further call through Samples::Add until the budget's calls or time run out. The two vectors
// of Samples grow together, so one index means the same call in both.
double ProcessCpuMs() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1e3 + static_cast<double>(now.tv_nsec) / 1e6;
}

double Median(std::vector<double> values) {
    if (values.empty()) {
        return 0.0;
    }
    // nth_element puts the upper middle value in place with nothing greater before it, so the
    // largest value of the front part is the lower middle one: {4, 1, 3, 2} gives 3 and 2, hence
    // 2.5.
    const std::size_t middle = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + middle, values.end());
    if (values.size() % 2 == 1) {
        return values[middle];
    }
    const double upper = values[middle];
    const double lower = *std::max_element(values.begin(), values.begin() + middle);
    return (lower + upper) / 2.0;
}

double Samples::MedianWallMs() const {
    return Median(wallMs);
}

double Samples::MedianCpuMs() const {
    return Median(cpuMs);
}

double Samples::WallPercentileMs(double fraction) const {
    if (wallMs.empty()) {
        return 0.0;
    }
    std::vector<double> sorted = wallMs;
    std::sort(sorted.begin(), sorted.end());
    // Nearest rank, for a fraction above 0: 0.99 of 50 samples is 49.5, rounded up to rank 50,
    // index 49.
    const auto index = static_cast<std::size_t>(std::ceil(fraction * sorted.size())) - 1;
    return sorted[std::min(index, sorted.size() - 1)];
}

void Samples::Add(double wall, double cpu, bool ok) {
    wallMs.push_back(wall);
    cpuMs.push_back(cpu);
    if (!ok) {
        ++failures;
    }
}

void Samples::Append(const Samples& more) {
    wallMs.insert(wallMs.end(), more.wallMs.begin(), more.wallMs.end());
    cpuMs.insert(cpuMs.end(), more.cpuMs.begin(), more.cpuMs.end());
    failures += more.failures;
}

Samples Measure(const Budget& budget, const std::function<bool()>& call) {
    using Clock = std::chrono::steady_clock;
    for (int i = 0; i < budget.warmupCalls; ++i) {
        call();
    }
    Samples samples;
    // Set after the warm-up, which therefore costs none of the time. It is checked only between
    // calls, so the last call may run past it.
    const Clock::time_point deadline = Clock::now() + budget.time;
    for (int i = 0; i < budget.calls && Clock::now() < deadline; ++i) {
        // The CPU clock is read outside the two wall readings, so that reading it adds nothing to
        // the wall time.
        const double cpuBefore = ProcessCpuMs();
        const Clock::time_point before = Clock::now();
        const bool ok = call();
        const Clock::time_point after = Clock::now();
        const double cpuAfter = ProcessCpuMs();
        samples.Add(std::chrono::duration<double, std::milli>(after - before).count(),
                    cpuAfter - cpuBefore, ok);
    }
    return samples;
}

}  // namespace kalvex::bench
