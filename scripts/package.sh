#!/usr/bin/env bash
# Builds the Debian packages and checks them:
#   libkalvexapidll1   the shared library (SONAME package)
#   libkalvexapi-dev   header, .so link, CMake package, pkg-config file
#   kalvex-api-tester  KalvexApiDllTester
#   kalvex-sandbox     KalvexSandbox
#   kalvex-sms         kalvex-sms
#   kalvex-smsd        the relay kalvex-smsd, its systemd unit and example
#                      configuration (when the build has the relay)
# Each package's control data and contents, lintian over all of them (no
# error, no warning that is not overridden with its reason), a run of the
# unpacked tester, then an installation on this machine: first everything
# but the -dev package (the programs must not need it), then the -dev
# package; the installed programs run against the installed sandbox, and
# programs built against the installed -dev package run too
# (tests/install/installed_packages_test.sh). At the end all packages are
# purged and nothing of them may be left: no dpkg record, no file, no
# directory they made.
#
# Release build in build-pkg, configured for /usr with Debian's build flags;
# the packages are written to build-pkg/<package>_<version>-1_<arch>.deb.
# When any of the packages is installed on this machine already, the
# installation checks are skipped, so that the machine is left as it was.
# Runs apt-get, dpkg and the installed check (namespaces) as root: directly
# when this is root, else through sudo.
set -euo pipefail
cd "$(dirname "$0")/.."

# shellcheck source=as-root.sh
source "$(dirname "$0")/as-root.sh"
fail() {
    echo "package.sh: $*" >&2
    exit 1
}
step() { echo "== $*"; }

step "tools"
# dpkg-shlibdeps (dpkg-dev) works out the dependencies; file and readelf
# (binutils) find the shared objects; lintian checks the packages;
# bash-completion tells where completions go and loads them; iproute2 brings
# up loopback in the installed check's network namespace.
./scripts/install-deps.sh dpkg-dev file binutils lintian bash-completion iproute2

step "build"
build="build-pkg"
flags_cxx="$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS)"
flags_ld=$(dpkg-buildflags --get LDFLAGS)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX=/usr \
    -DKALVEX_BUILD_TESTS=OFF -DKALVEX_BUILD_SANDBOX=ON \
    -DCMAKE_CXX_FLAGS="$flags_cxx" \
    -DCMAKE_EXE_LINKER_FLAGS="$flags_ld" -DCMAKE_SHARED_LINKER_FLAGS="$flags_ld" >/dev/null
cmake --build "$build" -j "$(nproc)"

step "package"
rm -f "$build"/*.deb
(cd "$build" && cpack -G DEB)
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
maintainer=$(sed -n 's/^KALVEX_PACKAGE_MAINTAINER:STRING=//p' "$build/CMakeCache.txt")
homepage=$(sed -n 's/^KALVEX_PACKAGE_HOMEPAGE:STRING=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
libdir=./usr/lib/$multiarch
completions=$(pkg-config --variable=completionsdir bash-completion)

packages=(libkalvexapidll1 libkalvexapi-dev kalvex-api-tester kalvex-sandbox kalvex-sms)
if grep -q '^set(CPACK_COMPONENTS_ALL .*kalvex-smsd' "$build/CPackConfig.cmake"; then
    packages+=(kalvex-smsd)
fi
unit_dir=$(pkg-config --variable=systemdsystemunitdir systemd || echo /lib/systemd/system)
deb() { echo "$build/$1_${version}-1_${arch}.deb"; }
field() { dpkg-deb -f "$(deb "$1")" "$2"; }
contents() { dpkg-deb -c "$(deb "$1")" | awk '{print $6}'; }

# What each package must hold (beyond its doc folder), and what it must
# depend on.
declare -A holds=(
    [libkalvexapidll1]="$libdir/libKalvexApiDll.so.$version $libdir/libKalvexApiDll.so.1"
    [libkalvexapi-dev]="$libdir/libKalvexApiDll.so ./usr/include/KalvexApi/KalvexApi.h
        $libdir/cmake/KalvexApi/KalvexApiConfig.cmake $libdir/cmake/KalvexApi/KalvexApiConfigVersion.cmake
        $libdir/cmake/KalvexApi/KalvexApiTargets.cmake $libdir/pkgconfig/kalvex-api.pc"
    [kalvex-api-tester]="./usr/bin/KalvexApiDllTester ./usr/share/man/man1/KalvexApiDllTester.1.gz
        $libdir/kalvex-api-tester/libKalvexApiDll.so"
    [kalvex-sandbox]="./usr/bin/KalvexSandbox ./usr/share/man/man1/KalvexSandbox.1.gz"
    [kalvex-sms]="./usr/bin/kalvex-sms ./usr/share/man/man1/kalvex-sms.1.gz .$completions/kalvex-sms
        ./etc/kalvex/ ./etc/kalvex/sms.conf.example"
    [kalvex-smsd]="./usr/sbin/kalvex-smsd ./usr/share/man/man8/kalvex-smsd.8.gz .$completions/kalvex-smsd
        .$unit_dir/kalvex-smsd.service ./etc/kalvex/smsd.conf.example
        ./usr/share/doc/kalvex-smsd/examples/kalvex-smsd.rules.yml"
)
declare -A depends=(
    [libkalvexapidll1]="libc6|libstdc++6|libcurl4 (>= 7.88)"
    [libkalvexapi-dev]="libkalvexapidll1 (= ${version}-1)"
    [kalvex-api-tester]="libkalvexapidll1 (>= 1.0.0)|libc6"
    [kalvex-sandbox]="libc6|libssl3|libsqlite3-0"
    [kalvex-sms]="libc6|libcurl4"
    [kalvex-smsd]="libc6|libcurl4|libsqlite3-0|libcctz2|tzdata"
)

for package in "${packages[@]}"; do
    file=$(deb "$package")
    [ -f "$file" ] || fail "cpack wrote no $file"
    step "$file"
    dpkg-deb -I "$file"
    dpkg-deb -c "$file"
    [ "$(field "$package" Package)" = "$package" ] || fail "$file: wrong package name"
    [ "$(field "$package" Version)" = "${version}-1" ] || fail "$file: wrong version"
    [ "$(field "$package" Architecture)" = "$arch" ] || fail "$file: wrong architecture"
    [ "$(field "$package" Maintainer)" = "$maintainer" ] || fail "$file: wrong maintainer"
    [ "$(field "$package" Homepage)" = "$homepage" ] || fail "$file: wrong homepage"
    IFS='|' read -r -a wanted <<<"${depends[$package]}"
    for dependency in "${wanted[@]}"; do
        field "$package" Depends | grep -qF "$dependency" || fail "$package: Depends lacks $dependency"
    done
    listed=$(contents "$package")
    for path in ${holds[$package]} ./usr/share/doc/"$package"/copyright \
        ./usr/share/doc/"$package"/changelog.Debian.gz; do
        grep -qxF "$path" <<<"$listed" || fail "$package lacks $path"
    done
    if grep -E '\.a$|kalvex_core|/include/.*/.*internal' <<<"$listed"; then
        fail "$package holds internal files"
    fi
done
headers=$(contents libkalvexapi-dev | grep '^\./usr/include/.*[^/]$')
[ "$headers" = ./usr/include/KalvexApi/KalvexApi.h ] || fail "headers other than KalvexApi.h: $headers"
# The SONAME file, and nothing that would clash between the packages.
if grep -h 'libKalvexApiDll\.so\.1' <(contents libkalvexapi-dev) <(contents kalvex-sandbox); then
    fail "the library's run-time files are outside libkalvexapidll1"
fi
# The symbols file lists exactly what the library exports, so that a new
# export cannot go out without the version that dependents then need.
dpkg-deb -x "$(deb libkalvexapidll1)" "$build/library-root"
exported=$(nm -D --defined-only "$build/library-root/usr/lib/$multiarch/libKalvexApiDll.so.$version" |
    awk '{print $3 "@Base"}' | sort | xargs)
dpkg-deb --ctrl-tarfile "$(deb libkalvexapidll1)" | tar -xO ./symbols >"$build/library.symbols"
listed=$(sed -n 's/^ \([^ ]*\) .*/\1/p' "$build/library.symbols" | sort | xargs)
rm -rf "$build/library-root"
[ "$exported" = "$listed" ] || fail "the library exports '$exported', its symbols file lists '$listed'"
# The example settings are a conffile.
[ "$(dpkg-deb --ctrl-tarfile "$(deb kalvex-sms)" | tar -xO ./conffiles)" = /etc/kalvex/sms.conf.example ] ||
    fail "kalvex-sms: /etc/kalvex/sms.conf.example is not its one conffile"
duplicates=$(for package in "${packages[@]}"; do contents "$package" | grep -v '/$'; done | sort | uniq -d)
[ -z "$duplicates" ] || fail "files in more than one package: $duplicates"

step "lintian"
debs=()
for package in "${packages[@]}"; do debs+=("$(deb "$package")"); done
# Every warning is either mended or overridden with its reason beside it in
# the package's /usr/share/lintian/overrides/<package> (cmake/debian/lintian/).
# The overrides in use are shown (O:); an error (E:) or a warning (W:) fails.
lintian --fail-on none --info --show-overrides "${debs[@]}" 2>&1 | tee "$build/lintian.log"
if grep -E '^[EW]: ' "$build/lintian.log"; then
    fail "lintian found errors or warnings"
fi

work=$(mktemp -d)
installed_here=no
cleanup() {
    if [ "$installed_here" = yes ]; then
        as_root dpkg -P "${packages[@]}" >/dev/null 2>&1 || true
    fi
    # The installed check writes below $work as root.
    rm -rf "$work" 2>/dev/null || as_root rm -rf "$work"
}
trap cleanup EXIT

# The unpacked tester finds the unpacked library through its own link.
step "unpacked into a scratch root"
for file in "${debs[@]}"; do dpkg-deb -x "$file" "$work/root"; done
run_offline() {
    if unshare -n true 2>/dev/null; then
        unshare -n "$@"
    else
        env -u no_proxy -u NO_PROXY https_proxy=http://127.0.0.1:9 "$@"
    fi
}
status=0
output=$(run_offline env -u LD_LIBRARY_PATH LD_DEBUG=libs "$work/root/usr/bin/KalvexApiDllTester" \
    2>"$work/ld-debug") || status=$?
echo "$output (exit $status)"
# Without a network the one call ends with a transport code; 1 would mean
# the library was not loaded.
[[ $output == rc=* ]] && [ "$status" -gt 1 ] || fail "the unpacked tester did not run the library"
loaded=$(sed -n 's/.*calling init: \(.*libKalvexApiDll\.so.*\)$/\1/p' "$work/ld-debug" | head -n1)
[ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$work/root/usr/lib/$multiarch/libKalvexApiDll.so.$version" ] ||
    fail "the unpacked tester loaded '$loaded', not the unpacked library"
echo "loaded $loaded"

for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qE "installed|config-files"; then
        step "$package is installed on this machine already: the installation checks are skipped"
        echo "== the packages are good (not installed here)"
        exit 0
    fi
done

# Every path of the packages that does not exist yet must be gone again
# after the purge, and so must anything named after them in /usr.
kalvex_files() { find /usr \( -iname '*kalvex*' -o -name 'libKalvexApiDll*' \) -print 2>/dev/null | sort; }
kalvex_files >"$work/before"
for package in "${packages[@]}"; do contents "$package"; done | sed 's,^\.,,; s,/$,,' | sort -u |
    while read -r path; do [ -e "$path" ] || [ -L "$path" ] || echo "$path"; done >"$work/new-paths"

runtime=()
for package in "${packages[@]}"; do
    [ "$package" = libkalvexapi-dev ] || runtime+=("$package")
done
runtime_debs=()
for package in "${runtime[@]}"; do runtime_debs+=("$(deb "$package")"); done

step "install everything but the -dev package"
installed_here=yes
as_root dpkg -i "${runtime_debs[@]}"
[ ! -e "/usr/lib/$multiarch/libKalvexApiDll.so" ] || fail "libKalvexApiDll.so is there without the -dev package"
for page in KalvexApiDllTester KalvexSandbox kalvex-sms; do
    [ "$(man -w "$page")" = "/usr/share/man/man1/$page.1.gz" ] || fail "man does not find $page(1)"
done
/usr/bin/KalvexSandbox --help >/dev/null || fail "KalvexSandbox --help failed"
step "kalvex-sms --dry-run"
output=$(kalvex-sms send --dry-run 603000000 "Zkouška") || fail "kalvex-sms --dry-run failed"
echo "$output"
grep -q '^603000000 dry run, ' <<<"$output" || fail "kalvex-sms --dry-run printed no line for the recipient"
# bash-completion loads the completion on demand, by the command's name.
bash -c 'source /usr/share/bash-completion/bash_completion && _completion_loader kalvex-sms;
         complete -p kalvex-sms' | grep -q _kalvex_sms ||
    fail "bash-completion does not load the completion of kalvex-sms"
as_root bash tests/install/installed_packages_test.sh "$build" "$work/installed" tester sms
if [[ " ${packages[*]} " == *" kalvex-smsd "* ]]; then
    step "kalvex-smsd"
    [ "$(man -w kalvex-smsd)" = /usr/share/man/man8/kalvex-smsd.8.gz ] || fail "man does not find kalvex-smsd(8)"
    bash -c 'source /usr/share/bash-completion/bash_completion && _completion_loader kalvex-smsd;
             complete -p kalvex-smsd' | grep -q _kalvex_smsd ||
        fail "bash-completion does not load the completion of kalvex-smsd"
    dpkg-query --control-show kalvex-smsd conffiles | grep -qxF /etc/kalvex/smsd.conf.example ||
        fail "the example configuration is no conffile"
    # The unit as installed, with the installed program and manual page.
    output=$(systemd-analyze verify "$unit_dir/kalvex-smsd.service" 2>&1) &&
        [ -z "$output" ] || fail "systemd-analyze verify: $output"
    systemd-analyze security --offline=yes "$unit_dir/kalvex-smsd.service" | tail -n 1
    # The example, filled in, passes the relay's own check.
    sed 's/^login = .*/login = packaged/; s|^password_file = .*|password = not-a-secret|' \
        /etc/kalvex/smsd.conf.example >"$work/smsd.conf"
    chmod 600 "$work/smsd.conf"
    kalvex-smsd --config "$work/smsd.conf" --check-config || fail "kalvex-smsd --check-config refused the example"
fi

step "install the -dev package"
as_root dpkg -i "$(deb libkalvexapi-dev)"
[ "$(pkg-config --modversion kalvex-api)" = "$version" ] || fail "pkg-config does not see kalvex-api"
as_root bash tests/install/installed_packages_test.sh "$build" "$work/installed" consumers

step "purge"
as_root dpkg -P "${packages[@]}"
installed_here=no
for package in "${packages[@]}"; do
    if dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -qE "installed|config-files"; then
        fail "$package is still known to dpkg"
    fi
    if dpkg -L "$package" >/dev/null 2>&1; then
        fail "dpkg still lists files of $package"
    fi
done
left=$(while read -r path; do [ -e "$path" ] || [ -L "$path" ] && echo "$path"; done <"$work/new-paths" || true)
[ -z "$left" ] || fail "left behind after the purge: $left"
left=$(comm -13 "$work/before" <(kalvex_files))
[ -z "$left" ] || fail "left in /usr after the purge: $left"

echo "== the packages are good: ${packages[*]}"
