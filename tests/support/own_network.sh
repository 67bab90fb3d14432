#!/usr/bin/env bash
# Runs a test program in a network namespace of its own, with only its own
# loopback. The tests that run a copy of the library built for a fixed
# loopback port use it, so that two suites on one machine (an ASan and a TSan
# build, two checkouts) never meet on that port. A new network namespace needs
# root; elsewhere the program runs on the machine's loopback, and says so.
#
# Usage: own_network.sh PROGRAM [ARGUMENT...]
set -euo pipefail

if [ "${KALVEX_OWN_NETWORK:-}" = 1 ]; then
    ip link set lo up
    exec "$@"
fi
if unshare -n true 2>/dev/null; then
    exec unshare -n env KALVEX_OWN_NETWORK=1 bash "$0" "$@"
fi
echo "own_network.sh: no network namespace of its own without root;" \
    "running on the machine's loopback, where another suite may hold the same fixed port" >&2
exec "$@"
