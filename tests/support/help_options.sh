# Shell functions shared by the tests that compare a program's --help with
# its man page and its shell completion. Source this file.

# option_names: the option names (-x, --name) in the text on standard input,
# without any =VALUE or [=VALUE] part.
option_names() {
    grep -oE '(^|[[:space:],[])--?[A-Za-z0-9][A-Za-z0-9-]*' | sed -E 's/^[[:space:],[]//' || true
}

# help_options PROGRAM ARGS...: the sorted options that `PROGRAM ARGS...`
# lists, one a line. An option is in the leading column of a help line that
# starts with blanks and a dash: "  --cert FILE --key FILE   text" lists
# --cert and --key, "  -h, --help   text" lists -h and --help.
help_options() {
    "$@" </dev/null |
        sed -nE 's/^[[:space:]]+(-[^[:space:]].*)$/\1/p' |
        sed -E 's/[[:space:]]{2,}.*$//' | option_names | sort -u
}
