#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs
# the whole test suite. The checks that need builds of their own run first, so
# that ctest's summary of the main suite closes the output:
#   - the Debian packages: built, checked by lintian, installed on this machine,
#     their programs run, purged;
#   - the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer, and
#     under ThreadSanitizer;
#   - every transport path under Valgrind, for leaked libcurl/OpenSSL handles;
#   - a short libFuzzer run of every fuzz target;
#   - the benchmarks' short run (scripts/bench.sh --quick), so that the
#     command the README gives cannot break unseen.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

./scripts/package.sh
./scripts/sanitize.sh
./scripts/leak-check.sh
./scripts/fuzz-smoke.sh
./scripts/bench.sh --quick

build=build-test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVEX_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
