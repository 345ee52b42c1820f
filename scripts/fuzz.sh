#!/usr/bin/env bash
# Builds the libFuzzer programs of tests/fuzz/fuzz_*.cpp with clang and runs each
# for a bounded time. Usage: scripts/fuzz.sh [seconds per target, default 20]
# The corpus grows in build-fuzz/corpus/<target>; a crashing input is kept
# in build-fuzz/crashes/ and makes the script exit non-zero.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-20}
build=build-fuzz

cmake -S . -B "$build" -DVELKOX_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
      -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target fuzzers >/dev/null

status=0
for source in tests/fuzz/fuzz_*.cpp; do
    target=$(basename "$source" .cpp)
    corpus=$build/corpus/$target
    mkdir -p "$corpus" "$build/crashes"
    # the encoder needs inputs past one of XTND XMIT's 8,192-byte chunks
    max_len=4096
    [ "$target" = fuzz_mail_encoder ] && max_len=40000
    dirs=("$corpus")
    [ -d "tests/fuzz/seeds/$target" ] && dirs+=("tests/fuzz/seeds/$target")
    log=$build/$target.log
    if "$build/tests/fuzz/$target" -max_total_time="$seconds" -max_len="$max_len" \
        -artifact_prefix="$build/crashes/$target-" "${dirs[@]}" >"$log" 2>&1; then
        echo "$target: no failure in ${seconds} s ($(grep -o 'cov: [0-9]*' "$log" | tail -1))"
    else
        echo "$target: FAILED, see $log and $build/crashes/" >&2
        tail -40 "$log" >&2
        status=1
    fi
done
exit $status
