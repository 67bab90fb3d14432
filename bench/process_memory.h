// This process's memory as the kernel reports it in /proc/self/status.
#pragma once

namespace kalvex::bench {

struct ProcessMemory {
    long rssKib = -1;  // VmRSS: resident now
    long hwmKib = -1;  // VmHWM: the highest resident size so far
};

ProcessMemory ReadProcessMemory();

}  // namespace kalvex::bench
