#!/usr/bin/env bash
# Installs what velkox needs to build and run (Debian 12, as root) and
# builds it into build/. Safe to run again: installs only what is missing.
#   scripts/setup.sh [extra Debian packages...]
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(regina-rexx libregina3-dev cmake g++ make binutils googletest libgtest-dev libgmock-dev
          dovecot-pop3d python3 "$@")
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

echo "== building into build/"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j"$(nproc)"
