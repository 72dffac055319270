#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, if any are missing.
# As root it runs apt-get; otherwise it prints the one line to run and fails.
set -euo pipefail

PACKAGES=(
  cmake ninja-build g++ python3
  gcc-arm-none-eabi libnewlib-arm-none-eabi libstdc++-arm-none-eabi-newlib
  libgtest-dev libunicorn-dev libpng-dev libelf-dev libcli11-dev sigrok-cli gdb-multiarch
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages; install them with:" >&2
  echo "  sudo apt-get install -y ${missing[*]}" >&2
  exit 1
fi
echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
