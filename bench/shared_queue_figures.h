// The relay on a PostgreSQL queue beside SQLite, as kalvex_relay_bench
// reports it: messages per second sent by one relay and by two relays with
// 4 senders each from one filled queue, and the time from a message's 202
// to its request at the gateway (p50, p99) on both backends. PostgreSQL is
// a server of the benchmark's own (tests/support/postgres_server.h, fsync
// on, on this machine).
#pragma once

#include "child_process.h"

namespace kalvex::bench {

void SharedQueueFigures(const test::Sandbox& sandbox, bool quick);

}  // namespace kalvex::bench
