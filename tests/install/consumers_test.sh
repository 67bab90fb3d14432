#!/usr/bin/env bash
# Builds the library aimed at a sandbox on localhost:PORT, installs it with
# `cmake --install --prefix` into a scratch prefix and checks the installed
# tree. Then builds two programs against that tree alone, one through
# find_package and one through pkg-config with a plain compiler command, and
# runs both against the real sandbox: each sends a message and asks for its
# delivery report. The run paths of the installed programs and of the
# consumers must hold no empty or relative entry. The installed tester is run
# once as well, to show that it finds the installed library by its run path.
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
rm -rf "$prefix" "$state"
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

# shellcheck source=consumers.sh
source "$(dirname "$0")/consumers.sh"

step "start the sandbox on port $port"
export KALVEX_LOGIN=installed-consumer
KALVEX_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export KALVEX_PASSWORD
start_sandbox "$work" "$sandbox" --port "$port" --ui-port 0 --state-dir "$state" \
    --delivery-delay-ms 0 --quiet
trap stop_sandbox EXIT
[ "$(ready_field "$sandbox_ready" port)" = "$port" ] ||
    fail "unexpected ready line: $sandbox_ready"
[ -s "$state/ca.pem" ] || fail "the sandbox wrote no $state/ca.pem"

build_consumers "$source_dir" "$work" "$generator" "$cxx" "$build_type" "$pkg_config" \
    "$prefix" "$libdir" yes "$version"
run_consumer find_package "$work/consumer-cmake/consumer"
run_consumer pkg-config "$work/consumer-pc"

step "run paths of the installed programs and the consumers"
# The installed tester and both consumers carry one.
bash "$source_dir/tests/check_runpaths.sh" "$readelf" 3 \
    "$prefix" "$work/consumer-cmake" "$work/consumer-pc"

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
