#!/usr/bin/env bash
# Runs the bash completion of kalvex-smsd as bash runs it over a table of
# command lines, and, when the program is given, checks that every option
# each (sub)command's --help lists is completed there.
#
# Usage: smsd_completion_test.sh COMPLETION_FILE [PROGRAM]
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 COMPLETION_FILE [PROGRAM]" >&2
    exit 2
fi
completion=$1 program=${2:-}

# shellcheck source=../support/completion_cases.sh
source "$(dirname "$0")/../support/completion_cases.sh"
load_completion "$completion" kalvex-smsd

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
printf 'login = x\n[route critical]\nrecipients = 1\n  [route db-team]\n' >"$scratch/smsd.conf"

#      expected                                  command line (the last word is completed)
expect "backup queue routes test"                kalvex-smsd ""
expect "cancel list resend show"                 kalvex-smsd queue ""
expect "cancel"                                  kalvex-smsd --config "$scratch/smsd.conf" queue ca
expect "--yes"                                   kalvex-smsd queue cancel 12 13 --y
expect "--since --state"                         kalvex-smsd queue list --s
expect "held"                                    kalvex-smsd queue list --state he
expect "not_delivered"                           kalvex-smsd queue list --state = not
expect ""                                        kalvex-smsd queue list --recipient ""
expect "--timeout"                               kalvex-smsd test critical --t
expect "critical db-team"                        kalvex-smsd --config "$scratch/smsd.conf" test ""
expect "db-team"                                 kalvex-smsd test --config "$scratch/smsd.conf" d
expect ""                                        kalvex-smsd --config "$scratch/smsd.conf" test critical ""
expect "$scratch/smsd.conf"                      kalvex-smsd --config "$scratch/s"
expect "--check-config --config"                 kalvex-smsd --c
expect "--config --help --json --url"            kalvex-smsd routes --

# Every option a --help lists is completed after its command.
if [ -n "$program" ]; then
    # shellcheck source=../support/help_options.sh
    source "$(dirname "$0")/../support/help_options.sh"
    for command in "" "backup" "queue" "queue list" "queue show" "queue cancel" "queue resend" \
        "routes" "test"; do
        # shellcheck disable=SC2086 # the command is meant to split into words
        for option in $(help_options "$program" $command --help | grep -- '^--'); do
            # shellcheck disable=SC2086
            if ! complete_words kalvex-smsd $command -- | tr ' ' '\n' | grep -qx -- "$option"; then
                echo "FAIL: '$command --help' lists $option, which is not completed" >&2
                failures=$((failures + 1))
            fi
        done
    done
fi

finish
