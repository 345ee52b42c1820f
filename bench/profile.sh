#!/usr/bin/env bash
# Profiles velkox where the benchmark spends its time: 5,000 NOOPs and the
# retrieval of a 200 MiB message from bench/feeder (built by bench/run.sh into
# BUILD/bench/), under perf (or valgrind --tool=callgrind when perf cannot
# record here). Prints the top symbols and keeps the raw data in
# BUILD/bench/profile/.
#   bash bench/profile.sh [BUILD]        (BUILD defaults to build-bench)
set -euo pipefail
cd "$(dirname "$0")/.."
build=$(cd "${1:-build-bench}" && pwd)
out="$build/bench/profile"
mkdir -p "$out"
export REGINA_ADDON_DIR="$build"
client="$PWD/bench/velkox_client.rexx"

port_file="$out/peer.port"
message="$out/message"
rm -f "$port_file"
python3 -c 'import sys; sys.path.insert(0, "bench"); import mailgen
sys.stdout.buffer.write(mailgen.stuffed(mailgen.large_message(200 << 20, seed=3)))' >"$message"
"$build/bench/feeder" --port-file "$port_file" --seconds 300 "$message" </dev/null &
peer=$!
trap 'kill "$peer" 2>/dev/null || true; rm -f "$out/mail" "$message"' EXIT
for _ in $(seq 600); do [ -s "$port_file" ] && break; sleep 0.1; done
port=$(cat "$port_file")

use_perf=0
if command -v perf >/dev/null && perf record -q -o "$out/probe.data" true 2>/dev/null; then use_perf=1; fi
rm -f "$out/probe.data"

profile() {   # name, then the client's arguments after host port user password
    local name=$1; shift
    echo "== profile: $name"
    if [ "$use_perf" = 1 ]; then
        perf record -q -g -o "$out/$name.perf" /usr/bin/regina "$client" 127.0.0.1 "$port" u p "$@" >/dev/null 2>&1
        perf report -i "$out/$name.perf" --no-children --sort dso,symbol --stdio -g none 2>/dev/null |
            grep "%" | head -25 || true
    else
        valgrind --tool=callgrind --callgrind-out-file="$out/$name.callgrind" \
            /usr/bin/regina "$client" 127.0.0.1 "$port" u p "$@" >/dev/null 2>&1
        callgrind_annotate "$out/$name.callgrind" 2>/dev/null | sed -n '1,40p' || true
    fi
}

profile noop noop 5000
profile retrieve get 1 0 "$out/mail"
