#!/usr/bin/env bash
# Builds the Debian package of the library, the tester and the sandbox, and
# checks it: its control data and contents, then an installation on this
# machine (the tester must load the installed library), then its removal.
#
# Release build in build-pkg, configured for /usr; the package is written to
# build-pkg/kalvex-api_<version>-1_<arch>.deb. Running it again rebuilds and
# re-checks; the machine is left without the package, as it was (when the
# package was installed before, the installation check is skipped instead).
# The removal is a purge, so that dpkg keeps no record of the package.
# Needs root (or sudo) for apt-get and dpkg.
set -euo pipefail
cd "$(dirname "$0")/.."

sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
fail() {
    echo "package.sh: $*" >&2
    exit 1
}
step() { echo "== $*"; }

step "tools"
# dpkg-shlibdeps (dpkg-dev) works out the package's dependencies; file and
# readelf (binutils) find the shared objects in it.
./scripts/install-deps.sh dpkg-dev file binutils

step "build"
build="build-pkg"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DKALVEX_BUILD_TESTS=OFF -DKALVEX_BUILD_SANDBOX=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

step "package"
rm -f "$build"/kalvex-api_*.deb
(cd "$build" && cpack -G DEB)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
deb=$build/kalvex-api_${version}-1_${arch}.deb
[ -f "$deb" ] || fail "cpack wrote no $deb"

step "control data of $deb"
dpkg-deb -I "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = kalvex-api ] || fail "wrong package name"
[ "$(field Version)" = "${version}-1" ] || fail "wrong version"
[ "$(field Architecture)" = "$arch" ] || fail "wrong architecture"
[ -n "$(field Maintainer)" ] || fail "no maintainer"
for dependency in libc6 libstdc++6 "libcurl4 (>= 7.88)"; do
    field Depends | grep -qF "$dependency" || fail "Depends lacks $dependency"
done

step "contents"
dpkg-deb -c "$deb"
contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
libdir=./usr/lib/$multiarch
for file in ./usr/bin/KalvexApiDllTester ./usr/bin/KalvexSandbox \
    ./usr/include/KalvexApi/KalvexApi.h \
    "$libdir/libKalvexApiDll.so.1.0.0" "$libdir/libKalvexApiDll.so.1" "$libdir/libKalvexApiDll.so" \
    "$libdir/cmake/KalvexApi/KalvexApiConfig.cmake" \
    "$libdir/cmake/KalvexApi/KalvexApiConfigVersion.cmake" \
    "$libdir/cmake/KalvexApi/KalvexApiTargets.cmake" \
    "$libdir/pkgconfig/kalvex-api.pc"; do
    grep -qxF "$file" <<<"$contents" || fail "the package lacks $file"
done
headers=$(grep '^\./usr/include/.*[^/]$' <<<"$contents")
[ "$headers" = ./usr/include/KalvexApi/KalvexApi.h ] || fail "headers other than KalvexApi.h: $headers"
if grep -E '\.a$|kalvex_core' <<<"$contents"; then
    fail "internal files in the package"
fi

# The tester loads the library by name and ends after one call that fails
# fast: it runs without a network (a namespace of its own when possible, else
# through a proxy address on loopback that refuses connections), so the call
# ends with a transport code. Exit 1 would mean the library was not loaded.
run_tester_offline() {
    if unshare -n true 2>/dev/null; then
        unshare -n "$@"
    else
        env -u no_proxy -u NO_PROXY https_proxy=http://127.0.0.1:9 "$@"
    fi
}
check_tester() {
    local tester=$1 library=$2 output loaded status=0
    "$tester" --help >/dev/null || fail "$tester --help failed"
    # The dynamic loader's trace (on stderr) names the library it loaded.
    output=$(run_tester_offline env -u LD_LIBRARY_PATH LD_DEBUG=libs "$tester" 2>"$work/ld-debug") ||
        status=$?
    echo "$output (exit $status)"
    [[ $output == rc=* ]] || fail "$tester printed no result line"
    if [ "$status" -eq 0 ] || [ "$status" -eq 1 ]; then
        fail "$tester ended with $status"
    fi
    loaded=$(sed -n 's/.*calling init: \(.*libKalvexApiDll\.so.*\)$/\1/p' "$work/ld-debug")
    if [ -z "$loaded" ] || [ "$(realpath "$loaded")" != "$(realpath "$library")" ]; then
        fail "$tester loaded '$loaded', not $library"
    fi
    echo "loaded $loaded"
}

work=$(mktemp -d)
installed_here=no
cleanup() {
    if [ "$installed_here" = yes ]; then
        $sudo dpkg -P kalvex-api >/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

step "unpacked into a scratch root"
dpkg-deb -x "$deb" "$work/root"
check_tester "$work/root/usr/bin/KalvexApiDllTester" "$work/root/usr/lib/$multiarch/libKalvexApiDll.so"

if dpkg-query -W -f='${Status}' kalvex-api 2>/dev/null | grep -q "install ok installed"; then
    step "kalvex-api is installed on this machine already: the installation check is skipped"
else
    step "install, run, remove"
    installed_here=yes
    $sudo dpkg -i "$deb"
    check_tester /usr/bin/KalvexApiDllTester "/usr/lib/$multiarch/libKalvexApiDll.so"
    /usr/bin/KalvexSandbox --help >/dev/null || fail "KalvexSandbox --help failed"
    [ "$(pkg-config --modversion kalvex-api)" = "$version" ] || fail "pkg-config does not see kalvex-api"
    $sudo dpkg -P kalvex-api
    installed_here=no
    dpkg-query -W -f='${Status}' kalvex-api 2>/dev/null | grep -qE "installed|config-files" &&
        fail "kalvex-api is still known to dpkg"
    [ ! -e "/usr/lib/$multiarch/libKalvexApiDll.so.1" ] || fail "the library is left behind"
fi

echo "== $deb is good"
