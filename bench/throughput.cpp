// Calls per second from several threads at once.
#include "throughput.h"

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "samples.h"

namespace kalvex::bench {
namespace {

// Holds every thread until all are ready, then lets them go at once.
class StartLine {
  public:
    void Wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate covers spurious wakeups and also a thread that gets here after Open, which
        // passes without waiting.
        released_.wait(lock, [this] { return open_; });
    }
    void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        released_.notify_all();
    }

  private:
    std::mutex mutex_;
    std::condition_variable released_;
    bool open_ = false;
};

// One thread's results. Each worker writes to its own tally, so recording a call takes no lock.
struct ThreadTally {
    std::vector<double> callMs;
    std::size_t failures = 0;
};

}  // namespace

Throughput MeasureThroughput(const ThreadCall& call, int threads, int callsPerThread,
                             std::chrono::milliseconds time) {
    using Clock = std::chrono::steady_clock;
    StartLine start;
    // Sized once before any thread starts, because the workers keep references to the elements and
    // a reallocation would leave them dangling.
    std::vector<ThreadTally> tallies(static_cast<std::size_t>(threads));
    Clock::time_point deadline;
    std::vector<std::thread> workers;
    for (ThreadTally& tally : tallies) {
        workers.emplace_back([&call, &start, &tally, &deadline, callsPerThread] {
            start.Wait();
            SmsInfo info;
            // The time is checked between calls, so a call under way at the deadline is finished
            // and counted.
            for (int i = 0; i < callsPerThread && Clock::now() < deadline; ++i) {
                const Clock::time_point before = Clock::now();
                const bool ok = call(info);
                tally.callMs.push_back(
                    std::chrono::duration<double, std::milli>(Clock::now() - before).count());
                tally.failures += ok ? 0 : 1;
            }
        });
    }
    const double cpuBefore = ProcessCpuMs();
    const Clock::time_point began = Clock::now();
    // Must be set before Open: the workers read it after Wait returns, and the mutex both sides
    // take makes the value visible to them.
    deadline = began + time;
    start.Open();
    // The tallies may be read only after the joins, and the elapsed time runs until the last
    // worker has finished.
    for (std::thread& worker : workers) {
        worker.join();
    }
    Throughput result;
    result.threads = threads;
    result.seconds = std::chrono::duration<double>(Clock::now() - began).count();
    std::vector<double> all;
    for (const ThreadTally& tally : tallies) {
        all.insert(all.end(), tally.callMs.begin(), tally.callMs.end());
        result.failures += tally.failures;
    }
    // Failed calls are timed too, so they count here: 4 threads with 100 calls each give 400,
    // whatever their answers.
    result.calls = all.size();
    result.medianCallMs = Median(all);
    if (result.calls > 0) {
        result.cpuMsPerCall = (ProcessCpuMs() - cpuBefore) / static_cast<double>(result.calls);
    }
    return result;
}

}  // namespace kalvex::bench
