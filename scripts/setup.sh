#!/usr/bin/env bash
# Installs what velkox needs to build and run (Debian 12, as root) and
# builds it into build/. Safe to run again: installs only what is missing.
#   scripts/setup.sh [extra Debian packages...]
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-packages.sh "$@"

echo "== building into build/"
cmake -S . -B build >/dev/null
cmake --build build -j"$(nproc)"
