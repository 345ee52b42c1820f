#!/usr/bin/env bash
# Installs the Debian packages velkox needs (and any named as arguments)
# that are missing. Debian 12, as root.
set -euo pipefail

packages=(regina-rexx libregina3-dev libssl-dev openssl ca-certificates cmake g++ make binutils googletest libgtest-dev
          libgmock-dev dovecot-pop3d dovecot-core postfix python3
          libcurl4-openssl-dev nlohmann-json3-dev python3-oauthlib dante-server "$@")
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "== installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    # Postfix is only the tests' throwaway server: "No configuration" writes no
    # /etc/postfix/main.cf, so no system instance runs.
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections
    apt-get update -qq
    # dovecot's package tries to start the system service; that refusal is harmless.
    apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
