// Reading VmRSS and VmHWM from /proc/self/status.
#include "process_memory.h"

#include <fstream>
#include <string>

namespace kalvex::bench {

ProcessMemory ReadProcessMemory() {
    ProcessMemory memory;
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0) {
            // The rest of the line is padding, digits and a unit, as in "VmRSS:     5120 kB": stol
            // skips the leading blanks and stops at the unit, giving 5120.
            memory.rssKib = std::stol(line.substr(6));
        } else if (line.rfind("VmHWM:", 0) == 0) {
            memory.hwmKib = std::stol(line.substr(6));
        }
    }
    return memory;
}

}  // namespace kalvex::bench
