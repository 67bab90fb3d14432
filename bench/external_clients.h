// The same exchange made by other programs: the curl command line once per
// message, and Python's http.client with its ssl module.
#pragma once

#include <cstddef>
#include <string>

#include "exchange.h"
#include "samples.h"

namespace kalvex::bench {

// `curl` run once per message, with its default trust store. Wall and CPU
// time are the whole program's, start-up included.
Samples MeasureCurlProgram(const Exchange& exchange, const Budget& budget,
                           const std::string& curlPath);

// `kalvex-sms send` run once per message against the sandbox at `port`,
// trusting the system's store, the account in a private configuration file.
// Wall and CPU time are the whole program's, start-up included.
Samples MeasureSmsProgram(const Budget& budget, const std::string& smsPath, long port);

struct PythonRun {
    Samples samples;          // as timed inside Python, start-up excluded
    std::size_t resumed = 0;  // calls whose TLS session was a resumed one
    std::string problem;      // why it did not run, "" when it did
};

// Python's http.client, one fresh HTTPSConnection per call, trusting the
// system's default store. With `reuseContext` one ssl.SSLContext serves
// every call, else each call makes its own.
PythonRun MeasurePythonHttpClient(const Exchange& exchange, const Budget& budget, bool reuseContext,
                                  const std::string& python, const std::string& script);

}  // namespace kalvex::bench
