#!/usr/bin/env bash
# Installs what velkox needs to build and run (Debian 12, as root) and
# builds it into build/. Safe to run again: installs only what is missing.
#   scripts/setup.sh [extra Debian packages...]
# VELKOX_WERROR=ON makes compiler warnings errors (scripts/test.sh sets it);
# JOBS sets the number of parallel compile jobs (default: all cores).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh "$@"

echo "== building into build/"
cmake -S . -B build -DVELKOX_WERROR="${VELKOX_WERROR:-OFF}" >/dev/null
cmake --build build -j"${JOBS:-$(nproc)}"
