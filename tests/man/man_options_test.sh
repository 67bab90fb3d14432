#!/usr/bin/env bash
# Compares the options a program's --help lists with those its man page lists,
# both ways, and checks that man formats the page without a warning.
#
# Usage: man_options_test.sh PROGRAM MANPAGE [HELP_ARGS...]
# Each HELP_ARGS is one invocation's arguments as one word list (default
# "--help"), e.g. "send --help" for a subcommand's help; the options of all of
# them together are compared with the page.
#
# The help's options are read as tests/support/help_options.sh says; an
# option of the page is the tag line of a .TP paragraph (or the
# tag of .IP) that starts with a dash, in any section.
set -euo pipefail

if [ $# -lt 2 ]; then
    echo "usage: $0 PROGRAM MANPAGE [HELP_ARGS...]" >&2
    exit 2
fi
program=$1 page=$2
shift 2
[ $# -gt 0 ] || set -- --help

# shellcheck source=../support/help_options.sh
source "$(dirname "$0")/../support/help_options.sh"

all_help_options() {
    local invocation
    for invocation in "$@"; do
        # shellcheck disable=SC2086 # the invocation is meant to split into words
        help_options "$program" $invocation
    done | sort -u
}

page_options() {
    # The line after .TP, or the quoted tag of .IP, with font changes and
    # escaped dashes made plain.
    awk '
        tag { print; tag = 0; next }
        /^\.TP/ { tag = 1; next }
        /^\.IP[[:space:]]+"/ { sub(/^\.IP[[:space:]]+"/, ""); sub(/".*$/, ""); print }
    ' "$page" |
        sed -E 's/\\f[BIRP]//g; s/\\f\[[A-Z]*\]//g; s/\\-/-/g; s/^\.(B|I|BR|BI|IR|RB|IB|RI)[[:space:]]+//; s/"//g' |
        grep -E '^[[:space:]]*-' | option_names | sort -u
}

help_list=$(all_help_options "$@")
page_list=$(page_options)
[ -n "$help_list" ] || { echo "FAIL: $program lists no options in its help" >&2; exit 1; }

status=0
only_help=$(comm -23 <(echo "$help_list") <(echo "$page_list"))
only_page=$(comm -13 <(echo "$help_list") <(echo "$page_list"))
if [ -n "$only_help" ]; then
    echo "FAIL: in the help of $program but not in $page:" $only_help >&2
    status=1
fi
if [ -n "$only_page" ]; then
    echo "FAIL: in $page but not in the help of $program:" $only_page >&2
    status=1
fi

# man's own check, as Debian's package checker runs it.
command -v man >/dev/null || { echo "FAIL: man (package man-db) is needed" >&2; exit 1; }
warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
    man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) || status=1
if [ -n "$warnings" ]; then
    echo "FAIL: man warns about $page:" >&2
    echo "$warnings" >&2
    status=1
fi

[ "$status" -ne 0 ] || echo "$program and $page agree:" $help_list
exit "$status"
