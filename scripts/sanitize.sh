#!/usr/bin/env bash
# Builds everything twice more with sanitizers and runs the tests under them:
#   1. AddressSanitizer + UndefinedBehaviorSanitizer (build-asan): the whole
#      test suite, leak detection on, the first report ends the program;
#   2. ThreadSanitizer (build-tsan): the whole test suite again, the tests of
#      many threads calling at once among it.
# The flags go into CMAKE_CXX_FLAGS and the linker flags, so the libraries
# that tests load at run time (libKalvexApiDll.so copies), the sandbox and the
# tester carry them too. Nothing is suppressed (tests/reliability/tsan.supp
# is where a third-party suppression would go, with its reason).
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
jobs=$(nproc)

# build_with <dir> <sanitizer flags>
# -O1 as the sanitizers' documentation advises, and line tables only (-g1):
# enough for every report's stack, and the Boost.Beast sessions compile in
# half the time.
# Warnings are not errors here: g++ 12 warns falsely about libstdc++'s own
# <regex> once the sanitizers instrument it (-Wmaybe-uninitialized), and the
# warnings-as-errors build is scripts/test.sh's.
build_with() {
    local dir=$1 flags=$2
    cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVEX_WERROR=OFF \
        -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
        -DCMAKE_CXX_FLAGS="$flags -fno-omit-frame-pointer" \
        -DCMAKE_EXE_LINKER_FLAGS="$flags" \
        -DCMAKE_SHARED_LINKER_FLAGS="$flags" \
        -DCMAKE_MODULE_LINKER_FLAGS="$flags" >/dev/null
    cmake --build "$dir" -j "$jobs"
}

echo "== AddressSanitizer + UndefinedBehaviorSanitizer: the whole suite"
build_with build-asan "-fsanitize=address,undefined -fno-sanitize-recover=all"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer: the whole suite"
build_with build-tsan "-fsanitize=thread"
# setarch -R: ThreadSanitizer cannot always place its shadow memory under the
# address-space randomisation of newer kernels.
TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/reliability/tsan.supp" \
    setarch "$(uname -m)" -R \
    ctest --test-dir build-tsan --output-on-failure -j "$jobs"

echo "sanitizers: no findings"
