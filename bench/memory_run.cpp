// The memory run: many calls in a process of their own, its resident sizes.
#include "memory_run.h"

#include <unistd.h>

#include <chrono>
#include <iostream>
#include <sstream>

#include "library_client.h"
#include "process_memory.h"
#include "subprocess.h"

namespace kalvex::bench {

// Makes library calls in a child process and passes its memory figures back as text. MeasureMemory
// starts this same executable again, main hands over to RunMemoryChild, and the child prints lines
// such as "rss 1000 5120", which the parent reads back by their first word.
int RunMemoryChild(const std::string& libraryPath, int calls) {
    const LoadedLibrary library(libraryPath);
    if (!library.Loaded()) {
        return 1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(3);
    SmsInfo info;
    long failures = 0;
    std::cout << "rss 0 " << ReadProcessMemory().rssKib << '\n';
    int made = 0;
    while (made < calls && std::chrono::steady_clock::now() < deadline) {
        // Even calls send and odd ones ask about the id that the send before left in `info`, so
        // the record must live across the loop.
        const bool ok = made % 2 == 0 ? library.SendOne(info) : library.ReportOne(info.id, info);
        failures += ok ? 0 : 1;
        ++made;
        if (made == 100 || made == 1000 || made == 5000 || made == calls) {
            std::cout << "rss " << made << ' ' << ReadProcessMemory().rssKib << '\n';
        }
    }
    std::cout << "hwm " << ReadProcessMemory().hwmKib << "\nmade " << made << "\nfailed "
              << failures << '\n';
    return 0;
}

MemoryRun MeasureMemory(const std::string& libraryPath, int calls) {
    MemoryRun result;
    char self[4096] = {};
    // readlink adds no terminating zero; the zeroed array and the byte held back supply it.
    if (readlink("/proc/self/exe", self, sizeof self - 1) <= 0) {
        return result;
    }
    // The limit is a minute longer than the child's own deadline, which leaves it time to print
    // its last lines.
    const ProcessRun run =
        RunProcess({self, "--memory-calls", std::to_string(calls), "--memory-child", libraryPath},
                   "", std::chrono::minutes(4));
    std::istringstream lines(run.output);
    std::string key;
    while (lines >> key) {
        if (key == "rss") {
            int after = 0;
            long kib = 0;
            lines >> after >> kib;
            result.rssKib[after] = kib;
        } else if (key == "hwm") {
            lines >> result.hwmKib;
        } else if (key == "made") {
            lines >> result.made;
        } else if (key == "failed") {
            lines >> result.failed;
        }
    }
    return result;
}

}  // namespace kalvex::bench
