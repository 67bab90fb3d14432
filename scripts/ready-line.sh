# shellcheck shell=bash
# ready_field LINE NAME: prints the value of NAME=VALUE in the sandbox's ready
# line ("kalvex-sandbox ready port=N ca=PATH ui=URL"), whatever the order of
# the fields and whatever fields follow; fails when there is no such field.
ready_field() {
    local field
    [[ $1 == "kalvex-sandbox ready "* ]] || return 1
    for field in $1; do
        if [[ $field == "$2="* ]]; then
            printf '%s\n' "${field#"$2"=}"
            return 0
        fi
    done
    return 1
}
