#!/usr/bin/env bash
# Runs the velkox benchmark from a fresh clone (Debian 12, as root): installs the
# Debian packages it needs when missing, builds velkox (Release) into build-bench/
# and the copy loop, then times velkox against Python's poplib and curl on a
# throwaway Dovecot, against a plain copy loop, and measures peak memory.
#   bash bench/run.sh [--reps N]          (default 5 repetitions, about a minute)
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

packages=(regina-rexx libregina3-dev cmake g++ make googletest libgtest-dev libgmock-dev dovecot-pop3d python3 curl time)
[ "$profile" = 1 ] && packages+=(linux-perf valgrind)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq
    # dovecot's package tries to start the system service; that refusal is harmless.
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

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
