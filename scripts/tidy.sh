#!/usr/bin/env bash
# Runs clang-tidy with the checks of .clang-tidy on every C++ file of the
# library, the unit tests and the fuzz targets, with the compile commands of
# the clang++ build folder build-clang (configured here when missing).
# Exits non-zero on any finding (.clang-tidy makes every warning an error).
# JOBS sets the parallel jobs.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh clang clang-tidy-14
cmake -S . -B build-clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# Shows the findings only: not the commands, colours or counts of the
# warnings in system headers that were left out.
run-clang-tidy-14 -j "${JOBS:-$(nproc)}" -p build-clang -quiet \
    "^$PWD/(connection|lockfiles|mailfiles|oauth|package|platform|pop3|smtp|tests)/" 2>&1 |
    sed 's/\x1b\[[0-9;]*m//g' | { grep -vE '^(clang-tidy-14 |[0-9]+ warnings? generated\.$)' || true; }
echo "clang-tidy: no findings"
