#!/usr/bin/env bash
# Runs the whole test suite: unit tests, end-to-end REXX scripts against the
# scripted peer and against a throwaway Dovecot, a clang++ build of the
# library and the unit tests, clang-tidy, the unit tests and fuzz seeds again
# under AddressSanitizer and UndefinedBehaviorSanitizer, a short fuzz run of
# the byte scanners, and a check that the installed package loads on its own.
# Both compilers build with warnings as errors. JOBS sets the parallel jobs
# (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
export JOBS=${JOBS:-$(nproc)}
jobs=$JOBS

VELKOX_WERROR=ON scripts/setup.sh clang libclang-rt-14-dev clang-tidy-14

echo "== unit and end-to-end tests"
(cd build && ctest --output-on-failure -j"$jobs")

echo "== library, unit tests and fuzz seed replays built with clang++ (build-clang)"
cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
      -DVELKOX_WERROR=ON >/dev/null
cmake --build build-clang -j"$jobs"
(cd build-clang && ctest --output-on-failure -j"$jobs" -L 'unit|fuzz')

echo "== clang-tidy: bugprone and performance checks (.clang-tidy)"
scripts/tidy.sh

echo "== unit tests and fuzz seeds under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DVELKOX_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j"$jobs" --target velkox_unit_tests fuzz_replays
(cd build-sanitize && ctest --output-on-failure -j"$jobs")

if [ -x scripts/fuzz.sh ]; then
    echo "== fuzzing the byte scanners"
    scripts/fuzz.sh 15
fi

echo "== installed package loads without REGINA_ADDON_DIR or LD_LIBRARY_PATH"
cmake --install build >/dev/null
check=$(mktemp -d)
trap 'rm -rf "$check"' EXIT
cat > "$check/load.rexx" <<'REXX'
if RxFuncAdd('VelkoRegister', 'velkox', 'VELKOREGISTER') <> 0 then exit 1
if VelkoRegister() <> 1 then exit 2
if VelkoLock(arg(1)'/', 'x') <> 1 then exit 3
if VelkoUnlock(arg(1)'/', 'x') <> 1 then exit 4
say 'installed package loads'
REXX
env -u REGINA_ADDON_DIR -u LD_LIBRARY_PATH /usr/bin/regina "$check/load.rexx" "$check"
echo "all test stages passed"
