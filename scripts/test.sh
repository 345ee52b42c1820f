#!/usr/bin/env bash
# Runs the whole test suite: unit tests, end-to-end REXX scripts against the
# scripted peer and against a throwaway Dovecot, the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, a short fuzz run of the
# byte scanners, and the Debian package: built (scripts/package.sh, with
# lintian), unpacked into a temporary folder, checked and loaded from there.
# Nothing is installed into the system: the run fails if Regina's add-on
# folder or /usr/local changed between its start and its end.
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=$(nproc)
extra=(clang libclang-rt-14-dev dpkg-dev file lintian)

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

scripts/setup.sh "${extra[@]}"

echo "== unit and end-to-end tests"
(cd build && ctest --output-on-failure -j"$jobs")

echo "== unit tests under AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=Debug -DVELKOX_SANITIZE=ON >/dev/null
cmake --build build-sanitize -j"$jobs" --target velkox_unit_tests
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
