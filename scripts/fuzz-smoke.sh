#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each on a copy of its seed corpus for
# KALVEX_FUZZ_SECONDS seconds (default 60), all side by side. Fails when any
# target finds an input that breaks an invariant, crashes, leaks or runs too
# long; prints the executions of each target at the end. Installs clang and its
# runtime libraries through apt-get when they are missing.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${KALVEX_FUZZ_SECONDS:-60}
build=build-fuzz
fuzzers=(fuzz_prepare_text fuzz_xml_value fuzz_timestamp
         fuzz_send_answer fuzz_delivery_answer fuzz_direct_answer
         fuzz_alert_payload fuzz_relay_config)
# Targets that read answer bodies: inputs up to past the 8191-byte buffer.
answer_readers=" fuzz_xml_value fuzz_send_answer fuzz_delivery_answer fuzz_direct_answer "

./scripts/install-deps.sh clang libclang-rt-14-dev llvm

cmake -S . -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKALVEX_BUILD_FUZZERS=ON -DKALVEX_BUILD_TESTS=OFF -DKALVEX_BUILD_SANDBOX=OFF \
    -DKALVEX_WERROR=ON >/dev/null
cmake --build "$build" --target kalvex_fuzzers -j "$(nproc)"

runs="$build/fuzz-run"
rm -rf "$runs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
pids=()
for fuzzer in "${fuzzers[@]}"; do
    dir="$runs/$fuzzer"
    mkdir -p "$dir"
    cp -r "fuzz/corpus/$fuzzer" "$dir/corpus"
    options=(-max_total_time="$seconds" -timeout=10 -print_final_stats=1
             -artifact_prefix="$dir/")
    if [[ $answer_readers == *" $fuzzer "* ]]; then
        options+=(-max_len=9000)
    fi
    "$build/fuzz/$fuzzer" "${options[@]}" "$dir/corpus" >"$dir/log" 2>&1 &
    pids+=($!)
done

failed=0
printf '\n%-22s %14s  %s\n' target executions result
for i in "${!fuzzers[@]}"; do
    fuzzer=${fuzzers[$i]}
    dir="$runs/$fuzzer"
    result=passed
    if ! wait "${pids[$i]}"; then
        result="FAILED (see $dir/log)"
        failed=1
    fi
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" | tail -n 1)
    printf '%-22s %14s  %s\n' "$fuzzer" "${executions:-?}" "$result"
done
if [ "$failed" -ne 0 ]; then
    for fuzzer in "${fuzzers[@]}"; do
        if grep -qE 'invariant violated|ERROR: |runtime error' "$runs/$fuzzer/log"; then
            echo "--- $fuzzer"
            grep -E -A 15 'invariant violated|ERROR: |runtime error' "$runs/$fuzzer/log" | head -n 40
        fi
    done
    exit 1
fi
