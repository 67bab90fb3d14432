# Shell functions shared by the tests that compare a program's --help with
# its man page and its shell completion. Source this file.

# option_names: the option names (-x, --name) in the text on standard input,
# without any =VALUE or [=VALUE] part.
option_names() {
    grep -oE '(^|[[:space:],[|])--?[A-Za-z0-9][A-Za-z0-9-]*' | sed -E 's/^[[:space:],[|]//' || true
}

# help_options PROGRAM ARGS...: the sorted options that `PROGRAM ARGS...`
# lists, one a line. They are the options in its usage lines ("Usage: prog
# --help | --version" and the indented lines under it), and those in the
# option cells of its option lines: a line that starts with blanks and a
# dash is cut at each run of two or more blanks, and each cell that starts
# with a dash names options ("  --cert FILE --key FILE   text" lists --cert
# and --key; "  --json   text   --quiet  text" lists --json and --quiet).
help_options() {
    "$@" </dev/null | awk '
        /^Usage:/ { usage = 1; sub(/^Usage:/, ""); print; next }
        usage && /^[[:space:]]+[^[:space:]-]/ { print; next }
        { usage = 0 }
        /^[[:space:]]+-/ {
            n = split($0, cells, /[[:space:]][[:space:]]+/)
            for (i = 1; i <= n; i++) if (cells[i] ~ /^-/) print cells[i]
        }
    ' | option_names | sort -u
}
