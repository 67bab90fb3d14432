#!/usr/bin/env bash
# Runs the bash completion of kalvex-sms as bash runs it (COMP_WORDS,
# COMP_CWORD, then the registered function) over a table of command lines,
# and, when the program is given, checks that each subcommand's completed
# options are exactly the options its --help lists.
#
# Usage: completion_test.sh COMPLETION_FILE [PROGRAM]
set -euo pipefail

if [ $# -lt 1 ] || [ $# -gt 2 ]; then
    echo "usage: $0 COMPLETION_FILE [PROGRAM]" >&2
    exit 2
fi
completion=$1 program=${2:-}

# shellcheck source=../support/completion_cases.sh
source "$(dirname "$0")/../support/completion_cases.sh"
load_completion "$completion" kalvex-sms

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
touch "$scratch/sms.conf" "$scratch/ca.pem"

send_options="--ca-file --charset --config --dry-run --gateway --help --interval --json --max-parts --max-time --quiet --relay --retry --retry-delay --strict --timeout --verbose --wait"
status_options="--ca-file --config --gateway --help --interval --json --max-time --quiet --retry --retry-delay --timeout --verbose --wait"
top_options="--ca-file --config --gateway --help --interval --json --max-time --quiet --retry --retry-delay --timeout --verbose --version --wait"

#      expected                      command line (the last word is completed)
expect "send status"                 kalvex-sms ""
expect "send"                        kalvex-sms se
expect "$top_options"                kalvex-sms -
# options before the subcommand, and the subcommand after them
expect "$scratch/sms.conf"           kalvex-sms --config "$scratch/s"
expect "send"                        kalvex-sms --config "$scratch/sms.conf" se
expect "--max-parts --max-time"      kalvex-sms --quiet send --max-
expect "$send_options"               kalvex-sms send --
expect "$status_options"             kalvex-sms status --
expect "--relay --retry --retry-delay" kalvex-sms send --re
# options anywhere after the subcommand, after recipients and values too
expect "--dry-run"                   kalvex-sms send 603000000 --dr
expect "--json"                      kalvex-sms status --gateway localhost:18443 abc123 --js
# values: nothing is offered where the user writes his own
expect ""                            kalvex-sms send --gateway ""
expect ""                            kalvex-sms send --retry-delay ""
expect ""                            kalvex-sms send --wait = ""
expect ""                            kalvex-sms send 603000000 ""
# --wait takes its value only after "=", so the next word is not its value
expect "--json"                      kalvex-sms send --wait --js
# files
expect "$scratch/ca.pem"             kalvex-sms send --ca-file "$scratch/c"
expect "$scratch/sms.conf"           kalvex-sms status --config = "$scratch/s"
# character sets, with and without "="
expect "$(iconv -l | tr -s ', ' '\n\n' | sed 's,//$,,' | grep -x 'WINDOWS-125[0-9]' | sort | xargs)" \
    kalvex-sms send --charset WINDOWS-125
expect "UTF-8"                       kalvex-sms send --charset = UTF-8

# The completion against the program's own help: the options it lists are
# those completed at the top level or after a subcommand, no more, no fewer.
if [ -n "$program" ]; then
    # shellcheck source=../support/help_options.sh
    source "$(dirname "$0")/../support/help_options.sh"
    listed=$(help_options "$program" --help | grep -- '^--' | xargs)
    completed=$(printf '%s\n' $(complete_words kalvex-sms -) $(complete_words kalvex-sms send --) \
        $(complete_words kalvex-sms status --) | sort -u | xargs)
    if [ "$listed" != "$completed" ]; then
        echo "FAIL: $program --help lists '$listed', the completion offers '$completed'" >&2
        failures=$((failures + 1))
    fi
fi

finish
