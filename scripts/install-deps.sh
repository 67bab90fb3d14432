#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, and the ones
# named as arguments (what a script needs beyond them), when any is missing.
# Runs apt-get, as root or through sudo, only when something is missing.
set -euo pipefail
# shellcheck source=as-root.sh
source "$(dirname "$0")/as-root.sh"

packages=(
    build-essential cmake pkg-config
    libcurl4-openssl-dev libssl-dev openssl ca-certificates
    libgtest-dev libboost1.81-dev libpugixml-dev
    libsqlite3-dev libpq-dev postgresql-15 nlohmann-json3-dev libcli11-dev libicu-dev libcctz-dev tzdata
    chromium chromium-driver python3-selenium
    curl iproute2 prometheus prometheus-alertmanager systemd
    binutils file locales man-db
    "$@"
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    as_root apt-get update -qq
    as_root env DEBIAN_FRONTEND=noninteractive \
        apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests run the library under a Czech locale, whose decimal separator is
# a comma, to show that the gateway's numbers are read with a point anyway.
if ! locale -a | grep -qi '^cs_CZ\.utf-\?8$'; then
    as_root localedef -i cs_CZ -f UTF-8 cs_CZ.UTF-8
fi
