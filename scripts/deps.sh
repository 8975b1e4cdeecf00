#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are
# missing, and only when we are root on a Debian-like system. Otherwise it just
# says what is missing and leaves the rest to the build.
set -euo pipefail
packages=(cmake ninja-build g++ make libgtest-dev libgmock-dev libbenchmark-dev libssl-dev openssl
          pkg-config libcurl4-openssl-dev nlohmann-json3-dev libcpp-httplib-dev python3 man-db
          chromium "$@")
# The browser test of `mavoctl ui` runs on Node.js; one installed another way
# (with its own npm) is kept.
command -v npm >/dev/null || packages+=(nodejs npm)
# The real mail software the end-to-end suites run against.
here=$(dirname "$0")
if [ -f "$here/peer-packages.txt" ]; then
    while read -r p; do
        [ -n "$p" ] && [ "${p#\#}" = "$p" ] && packages+=("$p")
    done < "$here/peer-packages.txt"
fi
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0
if [ "$(id -u)" -eq 0 ] && command -v apt-get >/dev/null; then
    echo "Installing: ${missing[*]}"
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -qq || true
    # Installing postfix must not start or configure a system mail service.
    echo "postfix postfix/main_mailer_type select No configuration" | debconf-set-selections 2>/dev/null || true
    apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
    echo "Missing packages (install them as root): ${missing[*]}" >&2
fi
