#!/usr/bin/env bash
# Runs the whole test suite: unit tests, end-to-end REXX scripts against the
# scripted peer and against a throwaway Dovecot (among them the short versions
# of scripts/reliability.sh: the hostile-server table, a soak of a few hundred
# cycles, the concurrent fetch, one memcheck pass), a clang++ build of the
# library and the unit tests, clang-tidy, the unit tests and fuzz seeds again
# under AddressSanitizer and UndefinedBehaviorSanitizer, a short fuzz run of
# the byte scanners, and the Debian package: built (scripts/package.sh, with
# lintian), unpacked into a temporary folder, checked and loaded from there.
# Both compilers build with warnings as errors. Nothing is installed into the
# system: the run fails if Regina's add-on folder or /usr/local changed
# between its start and its end. JOBS sets the parallel jobs (default: all
# cores).
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
export JOBS=${JOBS:-$(nproc)}
jobs=$JOBS
extra=(clang libclang-rt-14-dev clang-tidy-14 dpkg-dev file lintian valgrind)

# Everything missing is installed first, so that the run itself installs nothing.
scripts/install-packages.sh "${extra[@]}"
cmake -S . -B build >/dev/null
addon_dir=$(sed -n 's/^REGINA_BUILTIN_ADDON_DIR:INTERNAL=//p' build/CMakeCache.txt)
[ -n "$addon_dir" ] || { echo "build/CMakeCache.txt names no Regina add-on folder" >&2; exit 1; }
watched=("$addon_dir" /usr/local)
listing() { find "${watched[@]}" -printf '%p %y %s %m %T@\n' 2>/dev/null | sort; }
before=$(mktemp)
trap 'rm -f "$before"' EXIT
listing > "$before"

VELKOX_WERROR=ON scripts/setup.sh "${extra[@]}"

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

echo "== the Debian package: lintian, layout, dependencies, loading from an unpacked copy"
bash scripts/package.sh
(cd tests/deb && VELKOX_PACKAGE_BUILD_DIR="$top/build-package" PYTHONPATH="$top/tests/support" \
    PYTHONDONTWRITEBYTECODE=1 python3 -m unittest -v test_deb)

echo "== the run left ${watched[*]} as it found them"
if ! listing | diff "$before" -; then
    echo "the test run changed ${watched[*]} (lines above: < before, > after)" >&2
    exit 1
fi
echo "all test stages passed"
