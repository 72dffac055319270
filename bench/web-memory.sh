#!/usr/bin/env bash
# The web page left open: vboard serve at real-time pace with headless chromium on its
# page, sampling the server's resident memory and the page's JavaScript heap. Reported only.
#   bench/web-memory.sh [MINUTES [--use] [vboard serve options...]]   (default 60 minutes)
# --use: the page is used every 20 s as well (memory-soak.mjs says how).
set -euo pipefail
cd "$(dirname "$0")/.."
tools/build.sh --quiet vboard
minutes=${1:-60}
shift || true
echo "host: $(nproc) cores; $(date -u +%Y-%m-%dT%H:%MZ); $minutes minutes; options: $*"
node tests/web/memory-soak.mjs "$PWD/build/host/vboard" build/arm/firmware.elf "$minutes" "$@"
