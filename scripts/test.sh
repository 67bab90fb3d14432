#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors and runs
# the whole test suite. The checks that need builds of their own (the Debian
# package) run first, so that ctest's summary of the main suite closes the
# output.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

# The Debian package: built, installed on this machine, its tester run, purged.
./scripts/package.sh

build=build-test
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVEX_WERROR=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"
