// Running another program with its standard input given and its standard
// output collected, bounded in time, with the CPU time it used.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace kalvex::bench {

struct ProcessRun {
    bool started = false;
    bool timedOut = false;  // killed at the time limit
    int exitCode = -1;      // -1 unless it exited normally
    std::string output;     // its standard output
    double wallMs = 0.0;    // from start to end
    double cpuMs = 0.0;     // user + system time of the program
};

// Runs `argv` (argv[0] a path) with `input` on its standard input and its
// standard error discarded. A run still going after `limit` is killed.
ProcessRun RunProcess(const std::vector<std::string>& argv, const std::string& input,
                      std::chrono::milliseconds limit);

}  // namespace kalvex::bench
