# Shell functions for checking an installed library the way its users meet
# it: a sandbox to talk to, and two programs built against the installed tree
# alone, one through find_package and one through pkg-config with a plain
# compiler command. Used by consumers_test.sh (a scratch prefix) and by
# installed_packages_test.sh (the Debian packages in /usr). Source this file;
# the caller defines fail().

# shellcheck source=../../scripts/ready-line.sh
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/ready-line.sh"

# start_sandbox WORK SANDBOX ARGS...: starts SANDBOX with ARGS for the
# account $KALVEX_LOGIN/$KALVEX_PASSWORD (and those "login:password,..." of
# $sandbox_more_accounts), waits for its ready line (in $sandbox_ready) and
# sets $sandbox_pid; stop_sandbox ends it.
start_sandbox() {
    local work=$1 sandbox=$2
    shift 2
    rm -f "$work/ready"
    mkfifo "$work/ready"
    KALVEX_SANDBOX_ACCOUNTS="$KALVEX_LOGIN:$KALVEX_PASSWORD${sandbox_more_accounts:+,$sandbox_more_accounts}" \
        "$sandbox" "$@" >"$work/ready" &
    sandbox_pid=$!
    exec 3<"$work/ready"
    IFS= read -r -t 30 sandbox_ready <&3 || fail "the sandbox did not report that it listens"
    # Whatever it prints later goes to a file, so that it never blocks on a full pipe.
    cat <&3 >"$work/sandbox.out" &
    exec 3<&-
    echo "$sandbox_ready"
}
stop_sandbox() {
    kill -TERM "$sandbox_pid" 2>/dev/null || true
    wait "$sandbox_pid" 2>/dev/null || true
}

# run_consumer NAME PROGRAM: one send and one delivery query through the sandbox.
run_consumer() {
    local output id
    output=$("$2") || fail "$1 consumer failed: $output"
    echo "$output"
    id=$(sed -n 's/^send code=0 id=\(.*\)$/\1/p' <<<"$output")
    [ ${#id} -ge 8 ] || fail "$1 consumer: no message id of 8 or more characters"
    # The sandbox delivers at once, so the report of that id says delivered.
    grep -qx "delivery code=0 status=1" <<<"$output" || fail "$1 consumer: no delivery report"
}

# build_consumers SOURCE_DIR WORK GENERATOR CXX BUILD_TYPE PKG_CONFIG PREFIX LIBDIR RPATH VERSION:
# builds $WORK/consumer-cmake/consumer with find_package(KalvexApi) from
# PREFIX alone and $WORK/consumer-pc with `pkg-config kalvex-api` from
# LIBDIR/pkgconfig alone, checking that each found the library (of VERSION)
# there. RPATH
# "yes" gives the pkg-config one a run path to LIBDIR (a prefix the loader
# does not search).
build_consumers() {
    local source_dir=$1 work=$2 generator=$3 cxx=$4 build_type=$5 pkg_config=$6
    local prefix=$7 libdir=$8 rpath=$9 version=${10} found
    rm -rf "$work/consumer-cmake" "$work/consumer-pc"

    echo "== consumer built with find_package(KalvexApi)"
    cmake -S "$source_dir/tests/install/consumer" -B "$work/consumer-cmake" -G "$generator" \
        -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE="$build_type" \
        -DCMAKE_PREFIX_PATH="$prefix" \
        -DCMAKE_FIND_USE_CMAKE_SYSTEM_PATH=OFF -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
    found=$(sed -n 's/^KalvexApi_DIR:PATH=//p' "$work/consumer-cmake/CMakeCache.txt")
    [ "$found" = "$libdir/cmake/KalvexApi" ] || fail "find_package found the package in '$found'"
    cmake --build "$work/consumer-cmake" >/dev/null

    echo "== consumer built with pkg-config kalvex-api"
    local -a flags
    # Only the installed tree's pkg-config directory is searched.
    installed_pc() { PKG_CONFIG_LIBDIR="$libdir/pkgconfig" PKG_CONFIG_PATH="" "$pkg_config" "$@" kalvex-api; }
    [ "$(installed_pc --variable=prefix)" = "$prefix" ] || fail "kalvex-api.pc does not name $prefix"
    [ "$(installed_pc --modversion)" = "$version" ] || fail "kalvex-api.pc does not carry version $version"
    read -r -a flags <<<"$(installed_pc --cflags --libs)"
    if [ "$rpath" = yes ]; then
        flags+=("-Wl,-rpath,$(installed_pc --variable=libdir)")
    fi
    "$cxx" -std=c++17 -Wall -Wextra -Wpedantic -Werror \
        "$source_dir/tests/install/consumer/consumer.cpp" -o "$work/consumer-pc" "${flags[@]}"
}
