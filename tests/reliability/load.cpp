// Running calls on many threads, bounded in count and time.
#include "load.h"

#include <filesystem>
#include <sstream>
#include <thread>

#include "record_matchers.h"

namespace kalvex::test {

// Runs the same call from many threads at once and gives the tests two ways to judge the result: a
// field-by-field record comparison and a count of open descriptors. The outer vector gets its full
// size before the first thread starts and each thread fills just its own element, so no lock is
// needed. All threads are joined before the return because they hold references to the locals and
// arguments.
std::vector<std::vector<CallResult>> RunLoad(const LoadShape& shape, const Call& call) {
    std::vector<std::vector<CallResult>> results(static_cast<std::size_t>(shape.threads));
    const auto deadline = std::chrono::steady_clock::now() + shape.deadline;
    std::vector<std::thread> threads;
    for (int t = 0; t < shape.threads; ++t) {
        threads.emplace_back([&, t] {
            std::vector<CallResult>& mine = results[static_cast<std::size_t>(t)];
            mine.reserve(static_cast<std::size_t>(shape.callsPerThread));
            // The deadline is checked between calls, so a running call is never cut off; a thread
            // that runs out of time leaves fewer than callsPerThread results.
            for (int i = 0; i < shape.callsPerThread && std::chrono::steady_clock::now() < deadline;
                 ++i) {
                CallResult result;
                result.info = EarlierRecord();
                result.code = call(t, i, result.info);
                mine.push_back(std::move(result));
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return results;
}

std::size_t OpenDescriptorCount() {
    std::size_t count = 0;
    // The listing holds a descriptor of its own, which is counted too; it cancels out when two
    // counts are compared.
    for ([[maybe_unused]] const auto& entry :
         std::filesystem::directory_iterator("/proc/self/fd")) {
        ++count;
    }
    return count;
}

namespace {

template <class T>
bool Differs(std::ostringstream& out, const char* name, const T& actual, const T& expected) {
    if (actual == expected) {
        return false;
    }
    out << name << " is '" << actual << "', expected '" << expected << "'";
    return true;
}

}  // namespace

std::string FirstDifference(const SmsInfo& actual, const SmsInfo& expected) {
    std::ostringstream out;
    // The || chain stops at the first field that differs, so the text names one field at most.
    if (Differs(out, "id", actual.id, expected.id) ||
        Differs(out, "send_at", actual.send_at, expected.send_at) ||
        Differs(out, "recipient", actual.recipient, expected.recipient) ||
        Differs(out, "price", actual.price, expected.price) ||
        Differs(out, "credit", actual.credit, expected.credit) ||
        Differs(out, "status", actual.status, expected.status) ||
        Differs(out, "timestamp", actual.timestamp, expected.timestamp) ||
        Differs(out, "error", actual.error, expected.error)) {
        return out.str();
    }
    return {};
}

}  // namespace kalvex::test
