#!/usr/bin/env bash
# The demo: installs what is missing, builds a copy of the library aimed at
# the local gateway sandbox, starts the sandbox, runs KalvexApiDllTester
# against it (a sample message and five delivery queries, 25 seconds), sends
# one message with kalvex-sms and shows its JSON line, then starts the relay
# kalvex-smsd in front of the sandbox and ends with a message handed to it
# by kalvex-sms --relay and sent through it, and stops the relay and the
# sandbox again. Nothing is left running.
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
cmake --build "$build" -j "$(nproc)" --target KalvexApiDll KalvexApiDllTester KalvexSandbox kalvex-sms kalvex-smsd >/dev/null

sandbox_pid=""
relay_pid=""
stop_all() {
    for pid in "$relay_pid" "$sandbox_pid"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill -TERM "$pid"
            wait "$pid" || true
        fi
    done
}
trap stop_all EXIT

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
echo "== kalvex-smsd, the relay, in front of the sandbox (log: $build/smsd.log)"
relay_dir="$build/relay"
mkdir -p "$relay_dir"
rm -f "$relay_dir/queue.db" "$relay_dir/queue.db-wal" "$relay_dir/queue.db-shm"
(
    umask 077
    printf 'kiwi\n' >"$relay_dir/password"
    cat >"$relay_dir/smsd.conf" <<EOF
listen = 127.0.0.1
port = 0
login = kiwi
password_file = $relay_dir/password
gateway = localhost:$port
ca_file = $state/ca.pem
database = $relay_dir/queue.db
EOF
)
env -u http_proxy -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
    "$build/bin/kalvex-smsd" --config "$relay_dir/smsd.conf" --report-first-ms 2000 \
    >"$relay_dir/smsd.out" 2>"$build/smsd.log" &
relay_pid=$!
relay_port=""
for _ in $(seq 1 200); do
    relay_port=$(sed -n 's/^kalvex-smsd ready .*port=\([0-9]*\).*/\1/p' "$relay_dir/smsd.out")
    [ -n "$relay_port" ] && break
    kill -0 "$relay_pid" 2>/dev/null || { cat "$build/smsd.log" >&2; exit 1; }
    sleep 0.05
done
[ -n "$relay_port" ] || { echo "the relay did not get ready" >&2; exit 1; }

echo "== kalvex-sms send --relay http://127.0.0.1:$relay_port (no login: the relay has it)"
relay_status=0
env -u http_proxy -u https_proxy -u HTTPS_PROXY -u all_proxy -u ALL_PROXY \
    "$build/bin/kalvex-sms" send --json --relay "http://127.0.0.1:$relay_port" \
    603000000 "Zkušební zpráva přes kalvex-smsd" || relay_status=$?
echo "== exit status $relay_status"
echo "== the relay's record of it, once the gateway has accepted it"
record=""
for _ in $(seq 1 100); do
    record=$(curl -s --noproxy '*' "http://127.0.0.1:$relay_port/api/v1/messages/1" || true)
    case "$record" in *'"state":"accepted"'* | *'"state":"delivered"'*) break ;; esac
    sleep 0.1
done
echo "$record"
if [ "$status" -eq 0 ]; then
    status=$relay_status
fi
exit "$status"
