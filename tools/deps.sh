#!/usr/bin/env bash
# Installs the Debian packages the project builds and tests with, if any are missing, and
# the browser test's npm packages.
# As root it runs apt-get; otherwise it prints the one line to run and fails.
set -euo pipefail

# One a line, so that additions merge cleanly.
PACKAGES=(
  cmake
  ninja-build
  g++
  python3
  gcc-arm-none-eabi
  libnewlib-arm-none-eabi
  libstdc++-arm-none-eabi-newlib
  libgtest-dev
  libunicorn-dev
  libpng-dev
  libelf-dev
  libdw-dev
  lcov
  libcli11-dev
  sigrok-cli
  clang-format
  clang-tidy
  clang
  libclang-rt-dev
  libcpp-httplib-dev
  nlohmann-json3-dev
  libtomlplusplus-dev
  chromium
  nodejs
  gdb-multiarch
  parallel
  qemu-system-arm
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# npm comes with nodejs from some sources; Debian packs it apart.
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages; install them with:" >&2
    echo "  sudo apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q
  apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The browser test's puppeteer-core, at the versions of its lock file, driving the
# chromium installed above: it downloads no browser of its own.
web="$(dirname "$0")/../tests/web"
if [ ! -f "$web/node_modules/.package-lock.json" ] ||
   [ "$web/package-lock.json" -nt "$web/node_modules/.package-lock.json" ]; then
  echo "installing tests/web's npm packages"
  (cd "$web" && PUPPETEER_SKIP_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error)
fi
