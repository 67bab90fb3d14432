#!/usr/bin/env bash
# Builds the benchmarks in build-bench and runs them against the sandbox
# gateway on loopback: the cost of one library call beside the same exchange
# made by bare libcurl, OpenSSL alone, the curl program and Python;
# throughput over 1 to 8 threads; memory over 10,000 calls; and a callgrind
# profile of one call.
#
# Needs root, as root or through sudo (the script calls sudo itself when it is
# not root): it installs what is missing with apt-get, and for the run it adds
# the sandbox's CA to the system trust store (so that the system-store library
# and the default-store clients can verify it). The CA is removed again, and
# the store rebuilt, whenever the script ends.
#
#   scripts/bench.sh            the whole run (a few minutes at most)
#   scripts/bench.sh --quick    fewer calls, for a quick look
#
# Then the sandbox's own capacity (kalvex_bench_sandbox). With
# KALVEX_BENCH_BASELINE_SANDBOX set to another KalvexSandbox program (for
# example one built from an older commit), that one is measured beside it.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=()
if [ "${1:-}" = "--quick" ]; then
    quick=(--quick)
elif [ $# -gt 0 ]; then
    echo "usage: $0 [--quick]" >&2
    exit 2
fi

# shellcheck source=as-root.sh
source scripts/as-root.sh

# What building needs, then what the comparisons run.
./scripts/install-deps.sh curl python3 valgrind ca-certificates

# KALVEX_BUILD_DIR: a build tree configured already with KALVEX_BUILD_BENCH=ON
# (scripts/test.sh shares its own).
build=${KALVEX_BUILD_DIR:-build-bench}
if [ -z "${KALVEX_BUILD_DIR:-}" ]; then
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKALVEX_BUILD_BENCH=ON \
        -DKALVEX_BUILD_TESTS=OFF -DKALVEX_BUILD_SANDBOX=ON -DKALVEX_WERROR=ON >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target KalvexSandbox kalvex_bench kalvex_bench_one_call \
    kalvex_bench_sandbox >/dev/null

bench="$build/bench/kalvex_bench"
port=""
state_dir=""
while IFS='=' read -r key value; do
    case "$key" in
        port) port="$value" ;;
        state_dir) state_dir="$value" ;;
    esac
done < <("$bench" --print-config)

work="$(mktemp -d /tmp/kalvex-bench-run-XXXXXX)"
anchor=/usr/local/share/ca-certificates/kalvex-bench-sandbox.crt
sandbox_pid=""
trusted=0
cleanup() {
    if [ -n "$sandbox_pid" ]; then
        kill -TERM "$sandbox_pid" 2>/dev/null || true
        wait "$sandbox_pid" 2>/dev/null || true
    fi
    if [ "$trusted" -eq 1 ] || [ -e "$anchor" ]; then
        as_root rm -f "$anchor"
        # --fresh: a plain run leaves the removed CA's links behind.
        as_root update-ca-certificates --fresh >/dev/null 2>&1 || echo "bench: update-ca-certificates failed" >&2
    fi
    rm -rf "$work"
}
trap cleanup EXIT

# The sandbox on the port the benchmark libraries were built for, with its
# CA where the one-CA library expects it. Its ready line says it listens.
mkfifo "$work/ready"
env -u KALVEX_SANDBOX_ACCOUNTS "$build/sandbox/KalvexSandbox" --port "$port" --ui-port 0 \
    --state-dir "$state_dir" --quiet --credit 100000000 >"$work/ready" 2>"$work/sandbox.err" &
sandbox_pid=$!
exec 3<"$work/ready"
ready=""
# shellcheck source=ready-line.sh
source scripts/ready-line.sh
if ! IFS= read -r -t 30 ready <&3 || [ "$(ready_field "$ready" port)" != "$port" ] ||
    ! ca="$(ready_field "$ready" ca)"; then
    echo "bench: the sandbox did not start:" >&2
    cat "$work/sandbox.err" >&2
    exit 1
fi

# The sandbox's CA in the system trust store for this run only.
trusted=1
as_root cp "$ca" "$anchor"
as_root update-ca-certificates >/dev/null 2>&1

"$bench" --ca "$ca" "${quick[@]}"

# One exchange each under callgrind: instruction counts are repeatable,
# unlike times. The library with the system store, the library with the
# sandbox CA file, and bare libcurl with the sandbox CA file (the floor).
echo
echo "Callgrind: one exchange each, after three warm-up exchanges (instructions)"
profiles=()
for mode in library-system library-one-ca bare-one-ca; do
    if ! valgrind --tool=callgrind --collect-atstart=no \
        --callgrind-out-file="$work/callgrind.$mode" \
        "$build/bench/kalvex_bench_one_call" "$mode" "$ca" \
        >"$work/one_call.out" 2>"$work/valgrind.err"; then
        echo "bench: the callgrind run of $mode failed:" >&2
        cat "$work/one_call.out" "$work/valgrind.err" >&2
        exit 1
    fi
    profiles+=("$mode=$work/callgrind.$mode")
done
/usr/bin/python3 bench/callgrind_summary.py "${profiles[@]}"

echo
sandboxes=("current=$build/sandbox/KalvexSandbox")
if [ -n "${KALVEX_BENCH_BASELINE_SANDBOX:-}" ]; then
    sandboxes=("baseline=$KALVEX_BENCH_BASELINE_SANDBOX" "${sandboxes[@]}")
fi
"$build/bench/kalvex_bench_sandbox" "${quick[@]}" "${sandboxes[@]}"
