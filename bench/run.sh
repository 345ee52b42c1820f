#!/usr/bin/env bash
# Runs the velkox benchmark from a fresh clone (Debian 12, as root): installs the
# Debian packages it needs when missing, builds velkox (Release) into build-bench/
# and the copy loop, then times velkox against Python's poplib and curl on a
# throwaway Dovecot, in plain POP3 and over TLS (POP3S with a test CA), against
# a plain copy loop, and measures peak memory.
#   bash bench/run.sh [--reps N]          (default 5 repetitions, a few minutes)
#   bash bench/run.sh --profile           (also records perf profiles, see bench/profile.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
reps=5
profile=0
while [ $# -gt 0 ]; do
    case "$1" in
        --reps) reps="$2"; shift 2 ;;
        --profile) profile=1; shift ;;
        *) echo "usage: bash bench/run.sh [--reps N] [--profile]" >&2; exit 2 ;;
    esac
done

extra=(curl time)
[ "$profile" = 1 ] && extra+=(linux-perf valgrind)
scripts/install-packages.sh "${extra[@]}"

build=build-bench
echo "== building velkox (Release) into $build/"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"$(nproc)" --target velkox >/dev/null
mkdir -p "$build/bench"
g++ -O2 -std=c++20 -Wall -Wextra -o "$build/bench/copy_loop" bench/copy_loop.cpp

python3 bench/bench.py --build "$build" --copy-loop "$build/bench/copy_loop" --reps "$reps"
if [ "$profile" = 1 ]; then
    bash bench/profile.sh "$build"
fi
