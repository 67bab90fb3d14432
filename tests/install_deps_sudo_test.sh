#!/usr/bin/env bash
# scripts/install-deps.sh works as root without sudo and as a user with sudo:
# it calls sudo only when it is not root and something is missing, and says
# what to do when it would need sudo and there is none. Stand-ins for sudo,
# apt-get and localedef on PATH record their arguments and change nothing;
# the missing package is a name that no machine has installed.
#
# Usage: install_deps_sudo_test.sh SOURCE_DIR   (exit 77: skipped)
set -euo pipefail

source_dir=$1
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null; then
    echo "SKIP: running the script as another user needs root and setpriv"
    exit 77
fi
system_path=/usr/sbin:/usr/bin:/sbin:/bin
if PATH=$system_path command -v sudo >/dev/null; then
    echo "SKIP: a real sudo on the system PATH would be found by the runs without sudo"
    exit 77
fi

work=$(mktemp -d /tmp/kalvex-sudo-test-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
mkdir "$work/tools" "$work/tools-and-sudo" "$work/log"
chmod 777 "$work/log"
for tool in apt-get localedef; do
    printf '#!/bin/sh\necho "%s $*" >>"$TOOL_LOG"\n' "$tool" >"$work/tools/$tool"
    chmod 755 "$work/tools/$tool"
    ln -s "$work/tools/$tool" "$work/tools-and-sudo/$tool"
done
# sudo records itself, then runs the command (a stand-in, found on PATH).
printf '#!/bin/sh\necho "sudo $*" >>"$TOOL_LOG"\nexec "$@"\n' >"$work/tools-and-sudo/sudo"
chmod 755 "$work/tools-and-sudo/sudo"
# The scripts run from a copy that the other user can read, wherever the
# checkout is (a private temporary directory, a home directory).
mkdir "$work/scripts"
cp "$source_dir/scripts/install-deps.sh" "$source_dir/scripts/as-root.sh" "$work/scripts/"
chmod 755 "$work/scripts" "$work/scripts/install-deps.sh"
chmod 644 "$work/scripts/as-root.sh"
with_sudo=$work/tools-and-sudo:$system_path
without_sudo=$work/tools:$system_path

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
absent=kalvex-test-absent-package
if dpkg-query -W "$absent" >/dev/null 2>&1; then
    fail "$absent is known to dpkg on this machine"
fi

# run USER PATH ARGS...: install-deps.sh as USER (root or nobody); sets status, err, calls.
run() {
    local user=$1 path=$2
    shift 2
    : >"$work/log/tools" && chmod 666 "$work/log/tools"
    local as=()
    [ "$user" = root ] || as=(setpriv --reuid=nobody --regid=nogroup --clear-groups)
    status=0
    err=$(cd "$work" && env -i PATH="$path" TOOL_LOG="$work/log/tools" HOME=/ \
        "${as[@]}" ./scripts/install-deps.sh "$@" 2>&1 >/dev/null) || status=$?
    calls=$(grep -v '^localedef\|^sudo localedef' "$work/log/tools" || true)
}
# expect_calls TEXT: the apt-get calls (sudo's included) were exactly TEXT.
expect_calls() {
    [ "$status" -eq 0 ] || fail "install-deps.sh ended with $status: $err"
    [ "$calls" = "$1" ] || fail "calls were '$calls', not '$1'"
}
install_line="env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends $absent"

echo "== root without sudo: nothing missing, then a package missing"
run root "$without_sudo"
expect_calls ""
run root "$without_sudo" "$absent"
expect_calls "apt-get update -qq
apt-get install -y -qq --no-install-recommends $absent"

echo "== root with sudo on PATH: sudo never called"
run root "$with_sudo" "$absent"
expect_calls "apt-get update -qq
apt-get install -y -qq --no-install-recommends $absent"

echo "== a user with sudo: nothing missing, then a package missing"
run nobody "$with_sudo"
expect_calls ""
run nobody "$with_sudo" "$absent"
expect_calls "sudo apt-get update -qq
apt-get update -qq
sudo $install_line
apt-get install -y -qq --no-install-recommends $absent"

echo "== a user without sudo, a package missing: a clear message, nothing run"
run nobody "$without_sudo" "$absent"
[ "$status" -ne 0 ] || fail "ended with 0 although nothing could be installed"
grep -q "needs root and sudo is not installed" <<<"$err" || fail "unclear message: $err"
[ -z "$calls" ] || fail "ran '$calls' without root"
echo "== all checks passed"
