#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need, and the ones
# named as arguments (what a script needs beyond them), when any is missing.
# Runs apt-get, so it needs root (or sudo).
set -euo pipefail

packages=(
    build-essential cmake pkg-config
    libcurl4-openssl-dev libssl-dev openssl ca-certificates
    libgtest-dev libboost1.81-dev libpugixml-dev
    libsqlite3-dev nlohmann-json3-dev
    chromium chromium-driver python3-selenium
    binutils file locales
    "$@"
)

missing=()
for package in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$package")
    fi
done
sudo=""
if [ "$(id -u)" -ne 0 ]; then
    sudo="sudo"
fi
if [ ${#missing[@]} -gt 0 ]; then
    echo "installing: ${missing[*]}"
    $sudo apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests run the library under a Czech locale, whose decimal separator is
# a comma, to show that the gateway's numbers are read with a point anyway.
if ! locale -a | grep -qi '^cs_CZ\.utf-\?8$'; then
    $sudo localedef -i cs_CZ -f UTF-8 cs_CZ.UTF-8
fi
