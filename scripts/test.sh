#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs
# the whole test suite. The other checks run first, so that ctest's summary of
# the main suite closes the output:
#   - the Debian packages: built, checked by lintian, installed on this machine,
#     their programs run, purged;
#   - the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, and
#     under ThreadSanitizer;
#   - a short libFuzzer run of every fuzz target;
#   - in the suite's own build: every transport path under Valgrind, for
#     leaked libcurl/OpenSSL handles, and the benchmarks' short run
#     (scripts/bench.sh --quick), so that the command the README gives cannot
#     break unseen.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

./scripts/package.sh
./scripts/sanitize.sh
./scripts/fuzz-smoke.sh

# One build with warnings as errors serves Valgrind, the benchmarks and the
# suite; line tables (-g1) are all that Valgrind's and a failure's stacks need.
build=build-test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVEX_WERROR=ON \
    -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -g1 -DNDEBUG" -DKALVEX_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
KALVEX_BUILD_DIR=$build ./scripts/leak-check.sh
KALVEX_BUILD_DIR=$build ./scripts/bench.sh --quick

ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
