#!/usr/bin/env bash
# Runs the programs of the installed Debian packages against the installed
# KalvexSandbox, unchanged: the packaged library talks to the gateway host
# and port built into it and trusts the system's certificate store. So this
# script runs in network and mount namespaces of its own (it starts itself
# under `unshare -n -m`, which needs root), where
#   - the loopback interface is the only network,
#   - /etc/hosts maps the built-in gateway hosts to 127.0.0.1,
#   - the trust store (/etc/ssl/certs, or the built-in CA file) holds only a
#     CA made here, which signed a certificate for those hosts,
#   - the installed KalvexSandbox serves that certificate on the built-in port.
# Nothing of this is seen outside the namespaces, and all ends with them.
#
# Usage: installed_packages_test.sh BUILD_DIR WORK_DIR CHECK...
# BUILD_DIR is the package build (its CMakeCache.txt names the built-in
# gateway); CHECK is any of
#   tester     the installed KalvexApiDllTester, one full run
#   sms        the installed kalvex-sms, a message sent as text and as JSON,
#              then one with the settings file that the README's first
#              recipe writes (into a copy of /etc/kalvex seen only here)
#   consumers  programs built against the installed -dev package (find_package
#              and pkg-config), run; dpkg-shlibdeps must make them depend on
#              the library package
set -euo pipefail

if [ $# -lt 3 ]; then
    echo "usage: $0 BUILD_DIR WORK_DIR CHECK..." >&2
    exit 2
fi
if [ -z "${KALVEX_GATEWAY_NAMESPACE:-}" ]; then
    unshare -n -m true 2>/dev/null ||
        { echo "$0: needs network and mount namespaces (unshare -n -m, as root)" >&2; exit 1; }
    exec unshare -n -m env KALVEX_GATEWAY_NAMESPACE=1 bash "$0" "$@"
fi

source_dir=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "$1" && pwd)
work=$2
shift 2
checks=("$@")

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
step() { echo "== $*"; }
# shellcheck source=consumers.sh
source "$source_dir/tests/install/consumers.sh"

setting() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
xml_host=$(setting KALVEX_XML_API_HOST)
direct_host=$(setting KALVEX_DIRECT_API_HOST)
port=$(setting KALVEX_API_PORT)
ca_file=$(setting KALVEX_CA_FILE)
version=$(setting CMAKE_PROJECT_VERSION)
[ -n "$xml_host" ] && [ -n "$port" ] || fail "$build/CMakeCache.txt names no gateway"

rm -rf "$work"
mkdir -p "$work/certs"
unset http_proxy https_proxy HTTPS_PROXY ALL_PROXY all_proxy NO_PROXY no_proxy

step "gateway $xml_host:$port on loopback"
ip link set lo up
printf '127.0.0.1 localhost\n::1 localhost\n127.0.0.1 %s %s\n' "$xml_host" "$direct_host" >"$work/hosts"
mount --bind "$work/hosts" /etc/hosts

openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
    -subj "/CN=KalvexApi package check CA" -keyout "$work/ca.key" -out "$work/ca.pem" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$xml_host" \
    -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
printf 'subjectAltName=DNS:%s,DNS:%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' \
    "$xml_host" "$direct_host" >"$work/server.ext"
openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" \
    -CAcreateserial -days 2 -extfile "$work/server.ext" -out "$work/server.pem" 2>/dev/null
if [ -n "$ca_file" ]; then
    mkdir -p "$(dirname "$ca_file")"
    [ -e "$ca_file" ] || touch "$ca_file"
    mount --bind "$work/ca.pem" "$ca_file"
else
    cp "$work/ca.pem" "$work/certs/"
    openssl rehash "$work/certs"
    mount --bind "$work/certs" /etc/ssl/certs
fi

export KALVEX_LOGIN=package-check
KALVEX_PASSWORD=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
export KALVEX_PASSWORD
# The account of the README's recipes.
sandbox_more_accounts="monitoring:s3cret"
start_sandbox "$work" /usr/bin/KalvexSandbox --port "$port" --ui-port 0 \
    --cert "$work/server.pem" --key "$work/server.key" --ca "$work/ca.pem" \
    --delivery-delay-ms 0 --quiet
trap stop_sandbox EXIT
[ "$(ready_field "$sandbox_ready" port)" = "$port" ] || fail "unexpected ready line: $sandbox_ready"

multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
library=/usr/lib/$multiarch/libKalvexApiDll.so.$version

check_tester() {
    step "installed KalvexApiDllTester"
    local output status=0 loaded
    # The loader's trace (on stderr) names the library the tester loaded.
    output=$(env -u LD_LIBRARY_PATH LD_DEBUG=libs /usr/bin/KalvexApiDllTester 2>"$work/ld-debug") ||
        status=$?
    echo "$output"
    [ "$status" -eq 0 ] || fail "the installed tester ended with $status"
    grep -qE '^rc=0 cena=1\.25Kc kredit=98\.75Kc id=[0-9a-f]{12} chyba=$' <<<"$output" ||
        fail "the installed tester's message was not accepted"
    [ "$(grep -cE '^rc=0 status=1 timestamp=[0-9]' <<<"$output")" -eq 5 ] ||
        fail "the installed tester did not get five delivery reports"
    loaded=$(sed -n 's/.*calling init: \(.*libKalvexApiDll\.so.*\)$/\1/p' "$work/ld-debug" | head -n1)
    [ -n "$loaded" ] && [ "$(realpath "$loaded")" = "$library" ] ||
        fail "the tester loaded '$loaded', not $library"
    echo "loaded $loaded"
}

check_sms() {
    step "installed kalvex-sms"
    local output
    output=$(kalvex-sms send 603000000 "Sent by the installed kalvex-sms") ||
        fail "kalvex-sms send failed: $output"
    echo "$output"
    grep -qE '^603000000 accepted id=[0-9a-f]{12} ' <<<"$output" || fail "kalvex-sms: no acceptance line"
    output=$(kalvex-sms send --json 603000000 "Sent by the installed kalvex-sms") ||
        fail "kalvex-sms send --json failed: $output"
    echo "$output"
    grep -q '"result": *"accepted"' <<<"$output" || fail "kalvex-sms --json: no accepted result"
    if grep -qF "$KALVEX_PASSWORD" <<<"$output"; then
        fail "kalvex-sms printed the password"
    fi

    step "the README's first recipe, as written"
    [ -f /etc/kalvex/sms.conf.example ] || fail "the package ships no /etc/kalvex/sms.conf.example"
    # What it writes lands in a copy of the package's folder, and the group
    # it names exists, both only in this mount namespace.
    cp -a /etc/kalvex "$work/etc-kalvex"
    mount --bind "$work/etc-kalvex" /etc/kalvex
    if ! getent group nagios >/dev/null; then
        cp /etc/group "$work/group"
        echo "nagios:x:64999:" >>"$work/group"
        mount --bind "$work/group" /etc/group
    fi
    awk '/^### Recipes/ { recipes = 1 } recipes && /^```sh$/ { block = 1; next }
         block && /^```$/ { exit } block { print }' "$source_dir/README.md" >"$work/recipe.sh"
    cat "$work/recipe.sh"
    [ -s "$work/recipe.sh" ] || fail "README.md has no recipe"
    bash -eu "$work/recipe.sh" || fail "the README's first recipe failed"
    [ "$(stat -c '%a %U %G' /etc/kalvex/sms.conf)" = "640 root nagios" ] ||
        fail "the recipe left /etc/kalvex/sms.conf as $(stat -c '%a %U %G' /etc/kalvex/sms.conf)"
    output=$(env -u KALVEX_LOGIN -u KALVEX_PASSWORD kalvex-sms send 603000000 "Sent with the recipe's settings") ||
        fail "kalvex-sms with the recipe's settings failed: $output"
    echo "$output"
    grep -qE '^603000000 accepted id=[0-9a-f]{12} ' <<<"$output" || fail "kalvex-sms: the recipe's settings were not used"
}

check_consumers() {
    build_consumers "$source_dir" "$work" "Unix Makefiles" c++ Release pkg-config \
        /usr "/usr/lib/$multiarch" no "$version"
    run_consumer find_package "$work/consumer-cmake/consumer"
    run_consumer pkg-config "$work/consumer-pc"

    step "dependencies of a program linked to the library"
    # What a package holding such a program would depend on: the library
    # package's symbols file decides.
    local depends
    mkdir -p "$work/shlibdeps/debian"
    : >"$work/shlibdeps/debian/control"
    depends=$(cd "$work/shlibdeps" && dpkg-shlibdeps -O "$work/consumer-pc" "$work/consumer-cmake/consumer")
    echo "$depends"
    grep -qE '(=|, )libkalvexapidll1 \(>= 1\.0\.0\)(,|$)' <<<"$depends" ||
        fail "dpkg-shlibdeps does not make the consumers depend on libkalvexapidll1 (>= 1.0.0)"
}

for check in "${checks[@]}"; do
    case $check in
    tester) check_tester ;;
    sms) check_sms ;;
    consumers) check_consumers ;;
    *) fail "unknown check $check" ;;
    esac
done

stop_sandbox
trap - EXIT
echo "== installed packages: ${checks[*]} passed"
