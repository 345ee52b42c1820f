#!/usr/bin/env bash
# The long reliability run, and the figures it leaves in docs/reliability.md:
#   fuzz         every libFuzzer target of tests/fuzz for FUZZ_SECONDS (1800) each,
#                FUZZ_PARALLEL (4) of them at a time; executions, coverage, corpus
#   valgrind     the end-to-end suite (ctest -L e2e) with every Regina process
#                under valgrind memcheck; errors and leaks in velkox's frames,
#                Regina's own blocks told apart (tests/support/regina.supp)
#   soak         SOAK_CYCLES (10000) connect/login/QUIT cycles in one Regina
#                process against Dovecot, and as many refused connects with
#                VelkoCloseSocket: descriptors and resident memory sampled
#   concurrency  CONCURRENCY_FETCHERS (8) processes running examples/fetchmail.rexx
#                with delete into one mailbox while CONCURRENCY_MESSAGES (2000)
#                messages arrive
# Usage: scripts/reliability.sh [stage...]      (default: all four, in this order)
# Each stage keeps its figures in build-reliability/results/<stage>.json; the
# page is written anew from all stages found there, each with its own date, so
# a stage can be run again alone. A stage that fails stops the run (exit 1)
# and leaves its logs in build-reliability/. JOBS sets the build's parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
export JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-1800}
FUZZ_PARALLEL=${FUZZ_PARALLEL:-4}
SOAK_CYCLES=${SOAK_CYCLES:-10000}
CONCURRENCY_FETCHERS=${CONCURRENCY_FETCHERS:-8}
CONCURRENCY_MESSAGES=${CONCURRENCY_MESSAGES:-2000}
out=$top/build-reliability
results=$out/results
stages=("$@")
[ ${#stages[@]} -gt 0 ] || stages=(fuzz valgrind soak concurrency)
for stage in "${stages[@]}"; do
    case $stage in fuzz|valgrind|soak|concurrency) ;;
        *) echo "unknown stage $stage (fuzz, valgrind, soak, concurrency)" >&2; exit 2 ;;
    esac
done

scripts/install-packages.sh clang libclang-rt-14-dev valgrind
mkdir -p "$results"
report=(python3 "$top/scripts/reliability_report.py")
support_env=(PYTHONPATH="$top/tests/support" PYTHONDONTWRITEBYTECODE=1)

# The library the end-to-end stages load: an optimised build with debug
# information, so that valgrind's frames carry file names and lines.
build_library() {
    cmake -S . -B "$out/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$out/build" -j"$JOBS" --target velkox >/dev/null
}

run_fuzz() {
    local build=build-fuzz
    cmake -S . -B "$build" -DVELKOX_FUZZ=ON -DCMAKE_CXX_COMPILER=clang++ \
          -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
    cmake --build "$build" -j"$JOBS" --target fuzzers >/dev/null
    local logs=$out/fuzz
    rm -rf "$logs"
    mkdir -p "$logs/crashes"
    local pids=() targets=() running=0 status=0
    for source in tests/fuzz/fuzz_*.cpp; do
        local target max_len=4096
        target=$(basename "$source" .cpp)
        # the encoder needs inputs past one of XTND XMIT's 8,192-byte chunks
        [ "$target" = fuzz_mail_encoder ] && max_len=40000
        mkdir -p "$build/corpus/$target"
        echo "== fuzz: $target for $FUZZ_SECONDS s"
        "$build/tests/fuzz/$target" -max_total_time="$FUZZ_SECONDS" -max_len="$max_len" \
            -print_final_stats=1 -artifact_prefix="$logs/crashes/$target-" \
            "$build/corpus/$target" "tests/fuzz/seeds/$target" >"$logs/$target.log" 2>&1 &
        pids+=($!)
        targets+=("$target")
        running=$((running + 1))
        if [ "$running" -ge "$FUZZ_PARALLEL" ]; then
            wait -n || status=1
            running=$((running - 1))
        fi
    done
    for pid in "${pids[@]}"; do wait "$pid" || status=1; done
    "${report[@]}" fuzz "$logs" "$build/corpus" "$FUZZ_SECONDS" "$FUZZ_PARALLEL" \
        "$results/fuzz.json" || status=1
    return $status
}

run_valgrind() {
    build_library
    local logs=$out/valgrind
    rm -rf "$logs"
    mkdir -p "$logs"
    echo "== valgrind: the end-to-end suite, every Regina process under memcheck"
    local status=0
    (cd "$out/build" && VELKOX_VALGRIND_LOGS="$logs" ctest --output-on-failure -j"$JOBS" -L e2e \
        >"$logs/ctest.log" 2>&1) || status=1
    tail -5 "$logs/ctest.log"
    env "${support_env[@]}" "${report[@]}" valgrind "$logs" "$logs/ctest.log" \
        "$results/valgrind.json" || status=1
    return $status
}

run_soak() {
    build_library
    echo "== soak: $SOAK_CYCLES sessions and $SOAK_CYCLES refused connects in one process each"
    (cd tests/dovecot && env "${support_env[@]}" VELKOX_BUILD_DIR="$out/build" \
        VELKOX_SOAK_CYCLES="$SOAK_CYCLES" VELKOX_SOAK_REPORT="$results/soak.json" \
        python3 -m unittest -v test_soak)
}

run_concurrency() {
    build_library
    echo "== concurrency: $CONCURRENCY_FETCHERS fetchers, $CONCURRENCY_MESSAGES messages arriving"
    (cd tests/dovecot && env "${support_env[@]}" VELKOX_BUILD_DIR="$out/build" \
        VELKOX_FETCHERS="$CONCURRENCY_FETCHERS" VELKOX_ARRIVING="$CONCURRENCY_MESSAGES" \
        VELKOX_CONCURRENCY_REPORT="$results/concurrency.json" \
        python3 -m unittest -v test_concurrent_fetch)
}

status=0
for stage in "${stages[@]}"; do
    if ! "run_$stage"; then
        echo "reliability: stage $stage FAILED (logs in $out)" >&2
        status=1
        break
    fi
done
"${report[@]}" page "$results" docs/reliability.md
echo "== docs/reliability.md written"
exit $status
