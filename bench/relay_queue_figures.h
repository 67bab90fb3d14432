// The relay's queue under load, as kalvex_relay_bench reports it: a flood
// of alerts to one number over its route's rate (time, commits, holds, log
// lines), and a large queue of final rows (start, /metrics, /healthz, the
// filtered listings, and a POST's latency while they are polled). Each runs
// a kalvex-smsd given by path, so that another build (an earlier one) can be
// measured beside this one.
#pragma once

#include <string>

#include "child_process.h"

namespace kalvex::bench {

// `alerts` notifications to one recipient, its route at 1 per hour.
void FloodFigures(const test::Sandbox& sandbox, const std::string& smsd, int alerts);

// A queue of `rows` delivered messages with one attempt each.
void LargeQueueFigures(const test::Sandbox& sandbox, const std::string& smsd, long rows);

}  // namespace kalvex::bench
