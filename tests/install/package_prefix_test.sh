#!/usr/bin/env bash
# cpack in a tree configured for another prefix than /usr stops before it
# makes a package, and says to use scripts/package.sh: such a tree would
# package paths made for its prefix. Configures a library-only tree (nothing
# is built) and runs cpack in it.
#
# Usage: package_prefix_test.sh SOURCE_DIR WORK_DIR GENERATOR
set -euo pipefail

if [ $# -ne 3 ]; then
    echo "usage: $0 SOURCE_DIR WORK_DIR GENERATOR" >&2
    exit 2
fi
source_dir=$1 work=$2 generator=$3
rm -rf "$work"
mkdir -p "$work"
cmake -S "$source_dir" -B "$work/build" -G "$generator" -DCMAKE_INSTALL_PREFIX=/opt/kalvex \
    -DKALVEX_BUILD_TESTS=OFF -DKALVEX_BUILD_SANDBOX=OFF -DKALVEX_BUILD_CLI=OFF \
    -DKALVEX_BUILD_RELAY=OFF >"$work/configure.log" 2>&1 || {
    cat "$work/configure.log" >&2
    exit 1
}
status=0
(cd "$work/build" && cpack -G DEB) >"$work/cpack.log" 2>&1 || status=$?
cat "$work/cpack.log"
if [ "$status" -eq 0 ]; then
    echo "FAIL: cpack made packages in a tree configured for /opt/kalvex" >&2
    exit 1
fi
if ! tr '\n' ' ' <"$work/cpack.log" | grep -q "configured for the prefix /opt/kalvex.*scripts/package.sh"; then
    echo "FAIL: cpack stopped without saying to use scripts/package.sh" >&2
    exit 1
fi
if compgen -G "$work/build/*.deb" >/dev/null; then
    echo "FAIL: a package was written" >&2
    exit 1
fi
rm -rf "$work"
echo "cpack stops in a tree configured for /opt/kalvex and points to scripts/package.sh"
