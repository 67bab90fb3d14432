#!/usr/bin/env bash
# Checks the run paths (DT_RUNPATH and DT_RPATH) of every ELF executable and
# shared library below the given directories: each entry must be an absolute
# directory or start with $ORIGIN. The loader reads an empty entry ("a::b",
# a leading or trailing ":") or a relative one as a directory relative to
# wherever the program is started, so a program run from another directory
# would load libraries, its own or libstdc++, from there.
#
# Usage: check_runpaths.sh READELF MIN_WITH_RUNPATH DIR... [--skip PATH]...
# MIN_WITH_RUNPATH: how many files at least must carry a run path, so that the
# check cannot pass by finding nothing to check.
set -euo pipefail

if [ $# -lt 3 ]; then
    echo "usage: $0 READELF MIN_WITH_RUNPATH DIR... [--skip PATH]..." >&2
    exit 2
fi
readelf=$1 min_with_runpath=$2
shift 2
dirs=() skips=()
while [ $# -gt 0 ]; do
    if [ "$1" = --skip ]; then
        skips+=("$2")
        shift 2
    else
        dirs+=("$1")
        shift
    fi
done

prune=(-name CMakeFiles)
for skip in "${skips[@]}"; do
    prune+=(-o -path "$skip")
done

checked=0 with_runpath=0 bad=0
while IFS= read -r -d '' file; do
    [ "$(head -c 4 "$file" | od -An -c | tr -d ' ')" = '177ELF' ] || continue
    type=$("$readelf" -h "$file" | sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p')
    [ "$type" = EXEC ] || [ "$type" = DYN ] || continue
    checked=$((checked + 1))
    paths=$("$readelf" -d "$file" | sed -n 's/.*(\(RUNPATH\|RPATH\)).*\[\(.*\)\]$/\2/p')
    [ -n "$paths" ] || continue
    with_runpath=$((with_runpath + 1))
    while IFS= read -r path; do
        if [[ $path == *: ]] || [[ $path == :* ]] || [[ $path == *::* ]]; then
            echo "FAIL: $file: empty entry in run path '$path'" >&2
            bad=$((bad + 1))
            continue
        fi
        IFS=: read -r -a entries <<<"$path"
        for entry in "${entries[@]}"; do
            if [[ $entry != /* ]] && [[ $entry != '$ORIGIN'* ]]; then
                echo "FAIL: $file: relative entry '$entry' in run path '$path'" >&2
                bad=$((bad + 1))
            fi
        done
        echo "$file: $path"
    done <<<"$paths"
done < <(find "${dirs[@]}" \( "${prune[@]}" \) -prune -o -type f \
    \( -perm -u+x -o -name '*.so' -o -name '*.so.*' \) -print0)

echo "$checked ELF programs and libraries, $with_runpath with a run path"
[ "$bad" -eq 0 ] || exit 1
if [ "$with_runpath" -lt "$min_with_runpath" ]; then
    echo "FAIL: fewer than $min_with_runpath files with a run path: nothing was really checked" >&2
    exit 1
fi
