#!/usr/bin/env bash
# Runs four test programs under Valgrind's memcheck, which between them take
# every path of an operation against the real TLS test peer: the fault matrix
# (transport failures 2, 3, 4 and 6, certificates, refused TLS versions and
# ciphers, time limits, an error page over the buffer, answers that arrive
# whole), the transport suite (answers that fill the buffer or overrun it,
# refused targets, proxy credentials), the operations suite (accepted,
# refused, HTTP error, all three operations) and the request-sent facts
# (refused, certificate, proxy, reset, silence). Fails on any memory error
# and on any definite or indirect leak, so on a libcurl or OpenSSL handle
# that a path forgets to release. Installs Valgrind through apt-get when it
# is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh valgrind

# KALVEX_BUILD_DIR: a build tree configured already (scripts/test.sh shares
# its own), where the four programs are built if they are not yet.
build=${KALVEX_BUILD_DIR:-build-valgrind}
programs=(tests/reliability/fault_matrix_test tests/https_post_test tests/operations_test
    tests/request_sent_test)
if [ -z "${KALVEX_BUILD_DIR:-}" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVEX_WERROR=ON >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target fault_matrix_test https_post_test operations_test \
    request_sent_test

for program in "${programs[@]}"; do
    echo "== valgrind $program"
    valgrind --quiet --leak-check=full --show-leak-kinds=definite,indirect \
        --errors-for-leak-kinds=definite,indirect --error-exitcode=1 \
        "$build/$program" --gtest_brief=1
done
echo "valgrind: no memory errors, no leaks"
