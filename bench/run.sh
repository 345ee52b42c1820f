#!/usr/bin/env bash
# Runs the velkox benchmark from a fresh clone (Debian 12, as root): installs the
# Debian packages it needs when missing, builds velkox (Release) into build-bench/
# and the benchmark's C++ programs (copy loop, feeder), then times velkox against
# Python's poplib and curl on a throwaway Dovecot, in plain POP3 and over TLS
# (POP3S with a test CA), and runs the limit part (bench/limit.py): velkox against
# a bare copy loop and the feeder's own rate, plain and TLS, system calls per MiB
# (strace, perf), peak memory, and how time grows with the size and number of
# messages. Then the delayed-link part (bench/delayed.py): the same kind of clients
# and mpop, msmtp through a proxy that delays every chunk 26 ms each way
# (bench/delay_proxy.cpp), beside their loopback figures.
#   bash bench/run.sh [--reps N]          the whole benchmark (default 5 repetitions)
#   bash bench/run.sh limit [--reps N]    only the limit part (a few minutes): to
#                                         rerun quickly after a change to the library
#   bash bench/run.sh delayed [--reps N]  only the delayed-link part (3.5 minutes, 6.5
#                                         with SMTP: one repetition at 52 ms, N on loopback)
#   bash bench/run.sh retrieve [--reps N] only VelkoRetrieve against a bare pipelined reader
#                                         (bench/pipelined_reader.cpp), at 52 ms and on loopback
#   bash bench/run.sh --profile           also records perf profiles (bench/profile.sh)
# JOBS sets the parallel compile jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."
reps=5
profile=0
part=all
while [ $# -gt 0 ]; do
    case "$1" in
        limit) part=limit; shift ;;
        delayed) part=delayed; shift ;;
        retrieve) part=retrieve; shift ;;
        --reps) reps="$2"; shift 2 ;;
        --profile) profile=1; shift ;;
        *) echo "usage: bash bench/run.sh [limit|delayed|retrieve] [--reps N] [--profile]" >&2; exit 2 ;;
    esac
done

# mpop and msmtp are the other clients of the delayed-link part.
extra=(curl mpop msmtp time strace linux-perf)
[ "$profile" = 1 ] && extra+=(valgrind)
scripts/install-packages.sh "${extra[@]}"

build=build-bench
echo "== building velkox (Release) into $build/"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j"${JOBS:-$(nproc)}" --target velkox >/dev/null
mkdir -p "$build/bench"
for program in copy_loop feeder; do
    g++ -O2 -std=c++20 -Wall -Wextra -o "$build/bench/$program" "bench/$program.cpp" -lssl -lcrypto
done
g++ -O2 -std=c++20 -Wall -Wextra -pthread -o "$build/bench/delay_proxy" bench/delay_proxy.cpp
g++ -O2 -std=c++20 -Wall -Wextra -o "$build/bench/pipelined_reader" bench/pipelined_reader.cpp

programs=(--build "$build" --copy-loop "$build/bench/copy_loop" --feeder "$build/bench/feeder" --reps "$reps")
delayed=(--build "$build" --copy-loop "$build/bench/copy_loop" --proxy "$build/bench/delay_proxy"
         --pipelined-reader "$build/bench/pipelined_reader" --reps "$reps")
if [ "$part" = limit ]; then
    python3 bench/limit.py "${programs[@]}"
elif [ "$part" = delayed ]; then
    python3 bench/delayed.py "${delayed[@]}"
elif [ "$part" = retrieve ]; then
    python3 bench/delayed.py "${delayed[@]}" --parts retrieve
else
    python3 bench/bench.py "${programs[@]}"
    python3 bench/delayed.py "${delayed[@]}"
fi
if [ "$profile" = 1 ]; then
    bash bench/profile.sh "$build"
fi
