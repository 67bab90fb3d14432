#!/usr/bin/env bash
# The relay's systemd unit as systemd reads it: `systemd-analyze verify`
# finds no error (its manual page included), and `systemd-analyze security`
# rates its exposure at most MAX_EXPOSURE (0 is best, 10 worst).
#
# Usage: unit_file_test.sh UNIT_SOURCE MAN_PAGE PROGRAM MAX_EXPOSURE
set -euo pipefail
unit_source=$1 man_page=$2 program=$3 max_exposure=$4

command -v systemd-analyze >/dev/null || { echo "systemd-analyze is missing (package systemd)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/man/man8"
cp "$man_page" "$work/man/man8/"
unit="$work/kalvex-smsd.service"
sed "s|@KALVEX_SMSD_PROGRAM@|$program|" "$unit_source" >"$unit"
grep -q '@KALVEX' "$unit" && { echo "unit still holds a placeholder" >&2; exit 1; }

echo "== systemd-analyze verify"
output=$(MANPATH="$work/man" systemd-analyze verify "$unit" 2>&1) || {
    echo "$output"
    exit 1
}
# verify exits 0 for some problems it only reports.
if [ -n "$output" ]; then
    echo "$output"
    exit 1
fi

echo "== systemd-analyze security"
report=$(systemd-analyze security --offline=yes "$unit" 2>&1) || true
echo "$report" | tail -n 3
exposure=$(sed -n 's/.*Overall exposure level for kalvex-smsd.service: \([0-9.]*\).*/\1/p' <<<"$report")
[ -n "$exposure" ] || { echo "no exposure level in the report" >&2; exit 1; }
awk -v e="$exposure" -v m="$max_exposure" 'BEGIN { exit !(e <= m) }' ||
    { echo "exposure $exposure is above $max_exposure" >&2; exit 1; }
echo "exposure $exposure (at most $max_exposure)"
