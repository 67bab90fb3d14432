#!/usr/bin/env bash
# The demo: installs what is missing, builds a copy of the library aimed at
# the local gateway sandbox, starts the sandbox, runs KalvexApiDllTester
# against it (a sample message and five delivery queries, 25 seconds), sends
# one message with kalvex-sms and shows its JSON line, and stops the sandbox
# again. Nothing is left running.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

build="$PWD/build-demo"
port="${KALVEX_DEMO_PORT:-18443}"
state="$build/sandbox-state"

echo "== building the library aimed at the sandbox (localhost:$port)"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DKALVEX_BUILD_TESTS=OFF \
    -DKALVEX_XML_API_HOST=localhost -DKALVEX_DIRECT_API_HOST=localhost \
    -DKALVEX_API_PORT="$port" -DKALVEX_CA_FILE="$state/ca.pem" >/dev/null
cmake --build "$build" -j "$(nproc)" --target KalvexApiDll KalvexApiDllTester KalvexSandbox kalvex-sms >/dev/null

sandbox_pid=""
stop_sandbox() {
    if [ -n "$sandbox_pid" ] && kill -0 "$sandbox_pid" 2>/dev/null; then
        kill -TERM "$sandbox_pid"
        wait "$sandbox_pid" || true
    fi
}
trap stop_sandbox EXIT

echo "== starting the sandbox (log: $build/sandbox.log)"
mkdir -p "$state"
rm -f "$build/sandbox.ready"
"$build/sandbox/KalvexSandbox" --port "$port" --state-dir "$state" \
    --ready-file "$build/sandbox.ready" >"$build/sandbox.out" 2>"$build/sandbox.log" &
sandbox_pid=$!
for _ in $(seq 1 200); do
    [ -s "$build/sandbox.ready" ] && break
    if ! kill -0 "$sandbox_pid" 2>/dev/null; then
        echo "the sandbox did not start:" >&2
        cat "$build/sandbox.log" >&2
        exit 1
    fi
    sleep 0.05
done
[ -s "$build/sandbox.ready" ] || { echo "the sandbox did not get ready" >&2; exit 1; }

echo "== KalvexApiDllTester (login and password: kiwi, the sandbox's demo account)"
# The loopback peer is reached directly, whatever proxy the machine has set.
status=0
env -u http_proxy -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
    "$build/bin/KalvexApiDllTester" || status=$?
echo "== exit status $status"

echo "== kalvex-sms send --json (the sandbox's account from the environment)"
sms_status=0
env -u http_proxy -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
    KALVEX_LOGIN=kiwi KALVEX_PASSWORD=kiwi \
    "$build/bin/kalvex-sms" send --json --gateway "localhost:$port" --ca-file "$state/ca.pem" \
    603000000 "Zkušební zpráva z kalvex-sms" || sms_status=$?
echo "== exit status $sms_status"
if [ "$status" -eq 0 ]; then
    status=$sms_status
fi
exit "$status"
