#!/usr/bin/env bash
# Builds the library aimed at a sandbox on localhost:PORT, installs it with
# `cmake --install --prefix` into a scratch prefix and checks the installed
# tree. Then builds two programs against that tree alone, one through
# find_package and one through pkg-config with a plain compiler command, and
# runs both against the real sandbox: each sends a message and asks for its
# delivery report. The installed tester is run once as well, to show that it
# finds the installed library by its run path.
#
# Usage: consumers_test.sh SOURCE_DIR WORK_DIR SANDBOX PORT GENERATOR CXX BUILD_TYPE
#                          PKG_CONFIG READELF VERSION
set -euo pipefail

if [ $# -ne 10 ]; then
    echo "usage: $0 SOURCE_DIR WORK_DIR SANDBOX PORT GENERATOR CXX BUILD_TYPE PKG_CONFIG READELF VERSION" >&2
    exit 2
fi
source_dir=$1 work=$2 sandbox=$3 port=$4 generator=$5 cxx=$6 build_type=$7
pkg_config=$8 readelf=$9 version=${10}

# Only loopback peers: nothing may stand between the library and the sandbox.
unset http_proxy https_proxy HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy

build=$work/build # kept between runs, so that a rebuild is incremental
prefix=$work/prefix
state=$work/sandbox-state # the library is built to trust $state/ca.pem
rm -rf "$prefix" "$state" "$work/consumer-cmake" "$work/consumer-pc" "$work/ready"
# A build tree made with another generator cannot be reused.
if [ -f "$build/CMakeCache.txt" ] &&
    ! grep -qxF "CMAKE_GENERATOR:INTERNAL=$generator" "$build/CMakeCache.txt"; then
    rm -rf "$build"
fi
mkdir -p "$work" "$state"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $*"; }

step "build the library for localhost:$port and install it into $prefix"
# Configured for /usr, as the package is, and installed elsewhere with
# --prefix: the installed files must not depend on the configured prefix.
cmake -S "$source_dir" -B "$build" -G "$generator" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$build_type" \
    -DCMAKE_INSTALL_PREFIX=/usr \
    -DKALVEX_BUILD_TESTS=OFF -DKALVEX_BUILD_SANDBOX=OFF \
    -DKALVEX_XML_API_HOST=localhost -DKALVEX_DIRECT_API_HOST=localhost \
    -DKALVEX_API_PORT="$port" -DKALVEX_CA_FILE="$state/ca.pem" >/dev/null
cmake --build "$build" -j "$(nproc)"
cmake --install "$build" --prefix "$prefix" >/dev/null

step "check the installed tree"
(cd "$prefix" && find . ! -type d | sort)
pc_file=$(find "$prefix" -name kalvex-api.pc)
[ -n "$pc_file" ] || fail "no kalvex-api.pc installed"
libdir=$(dirname "$(dirname "$pc_file")")
headers=$(cd "$prefix/include" && find . ! -type d)
[ "$headers" = "./KalvexApi/KalvexApi.h" ] || fail "installed headers: $headers"
if [ ! -f "$libdir/libKalvexApiDll.so.1.0.0" ] || [ -L "$libdir/libKalvexApiDll.so.1.0.0" ]; then
    fail "libKalvexApiDll.so.1.0.0 is missing or not a file"
fi
[ "$(readlink "$libdir/libKalvexApiDll.so.1")" = libKalvexApiDll.so.1.0.0 ] ||
    fail "libKalvexApiDll.so.1 does not link to libKalvexApiDll.so.1.0.0"
[ "$(readlink "$libdir/libKalvexApiDll.so")" = libKalvexApiDll.so.1 ] ||
    fail "libKalvexApiDll.so does not link to libKalvexApiDll.so.1"
soname=$("$readelf" -d "$libdir/libKalvexApiDll.so.1.0.0" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = libKalvexApiDll.so.1 ] || fail "SONAME is '$soname'"
static=$(find "$prefix" -name '*.a')
[ -z "$static" ] || fail "static libraries installed: $static"
# libcurl is private to the shared library: the CMake package must not ask
# consumers for it.
if grep -E 'find_dependency|CURL' "$libdir"/cmake/KalvexApi/*.cmake; then
    fail "the CMake package refers to libcurl"
fi

step "start the sandbox on port $port"
login=installed-consumer
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
mkfifo "$work/ready"
KALVEX_SANDBOX_ACCOUNTS="$login:$password" "$sandbox" --port "$port" --ui-port 0 --state-dir "$state" \
    --delivery-delay-ms 0 --quiet >"$work/ready" &
sandbox_pid=$!
stop_sandbox() {
    kill -TERM "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
}
trap stop_sandbox EXIT
exec 3<"$work/ready"
IFS= read -r -t 30 ready <&3 || fail "the sandbox did not report that it listens"
# Whatever it prints later goes to a file, so that it never blocks on a full pipe.
cat <&3 >"$work/sandbox.out" &
exec 3<&-
echo "$ready"
[[ $ready == "kalvex-sandbox ready port=$port "* ]] || fail "unexpected ready line: $ready"
[ -s "$state/ca.pem" ] || fail "the sandbox wrote no $state/ca.pem"
export KALVEX_LOGIN=$login KALVEX_PASSWORD=$password

# run_consumer NAME PROGRAM: one send and one delivery query through the sandbox.
run_consumer() {
    local output id
    output=$("$2") || fail "$1 consumer failed: $output"
    echo "$output"
    id=$(sed -n 's/^send code=0 id=\(.*\)$/\1/p' <<<"$output")
    [ ${#id} -ge 8 ] || fail "$1 consumer: no message id of 8 or more characters"
    # The sandbox delivers at once, so the report of that id says delivered.
    grep -qx "delivery code=0 status=1" <<<"$output" || fail "$1 consumer: no delivery report"
}

step "consumer built with find_package(KalvexApi)"
cmake -S "$source_dir/tests/install/consumer" -B "$work/consumer-cmake" -G "$generator" \
    -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$build_type" \
    -DCMAKE_PREFIX_PATH="$prefix" \
    -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
found=$(sed -n 's/^KalvexApi_DIR:PATH=//p' "$work/consumer-cmake/CMakeCache.txt")
[ "$found" = "$libdir/cmake/KalvexApi" ] || fail "find_package found the package in '$found'"
cmake --build "$work/consumer-cmake"
run_consumer find_package "$work/consumer-cmake/consumer"

step "consumer built with pkg-config kalvex-api"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$("$pkg_config" --variable=prefix kalvex-api)" = "$prefix" ] ||
    fail "kalvex-api.pc does not name $prefix"
[ "$("$pkg_config" --modversion kalvex-api)" = "$version" ] ||
    fail "kalvex-api.pc does not carry version $version"
# shellcheck disable=SC2046 # the flags are meant to split into words
"$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror \
    "$source_dir/tests/install/consumer/consumer.cpp" -o "$work/consumer-pc" \
    $("$pkg_config" --cflags --libs kalvex-api) \
    -Wl,-rpath,"$("$pkg_config" --variable=libdir kalvex-api)"
run_consumer pkg-config "$work/consumer-pc"

step "installed tester loads the installed library"
# A wrong password makes the sandbox refuse the message (code 7), which ends
# the tester after one call; an unloadable library would end it with 1.
tester_status=0
tester_output=$(env -u LD_LIBRARY_PATH KALVEX_PASSWORD=not-the-password \
    "$prefix/bin/KalvexApiDllTester") || tester_status=$?
echo "$tester_output"
[ "$tester_status" -eq 7 ] || fail "the installed tester ended with $tester_status, not 7"
[[ $tester_output == rc=7\ * ]] || fail "the installed tester did not report code 7"

stop_sandbox
trap - EXIT
echo "== all checks passed"
