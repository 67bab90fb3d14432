# shellcheck shell=bash
# Shell functions shared by the tests of the bash completions: a command
# line completed as bash completes it, and a table of expected completions.
# Source this file, then call load_completion.

# load_completion FILE COMMAND: sources the completion FILE and finds the
# function it registers for COMMAND (in $completion_function).
load_completion() {
    # shellcheck source=/dev/null
    source "$1"
    completion_command=$2
    completion_function=$(complete -p "$2" | sed -nE 's/.*-F ([^ ]+) .*/\1/p')
    [ -n "$completion_function" ] || {
        echo "FAIL: $1 registers no function for $2" >&2
        exit 1
    }
    failures=0
}

# complete_words WORDS...: the sorted candidates for the last word, space-separated.
# The words are split as bash splits them (an "=" is a word of its own).
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$completion_function" "$completion_command" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
    printf '%s\n' "${COMPREPLY[@]}" | sort | xargs
}

# expect EXPECTED WORDS...: counts a failure when WORDS complete otherwise.
expect() {
    local expected=$1 got
    shift
    got=$(complete_words "$@")
    if [ "$got" != "$expected" ]; then
        echo "FAIL: '$*' completes to '$got', expected '$expected'" >&2
        failures=$((failures + 1))
    fi
}

# finish: the test's end, failing when any case failed.
finish() {
    if [ "$failures" -ne 0 ]; then
        echo "$failures completion case(s) failed" >&2
        exit 1
    fi
    echo "all completion cases passed"
}
