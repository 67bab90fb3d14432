// Memory over many library calls, measured in a process that makes only
// those calls: the resident size after so many calls, and the peak.
#pragma once

#include <map>
#include <string>

namespace kalvex::bench {

struct MemoryRun {
    std::map<int, long> rssKib;  // VmRSS after so many calls (0: before the first)
    long hwmKib = -1;            // VmHWM at the end
    int made = 0;
    long failed = -1;
};

// In the child: SendSms and GetDeliveryInfo in turn through `libraryPath`,
// `calls` calls (three minutes at most), reporting on stdout.
int RunMemoryChild(const std::string& libraryPath, int calls);

// In the parent: runs this program as that child and reads its report.
MemoryRun MeasureMemory(const std::string& libraryPath, int calls);

}  // namespace kalvex::bench
