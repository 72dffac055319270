#!/usr/bin/env bash
# Virtual board speed: simulated time per wall second over a whole boot, over 10 simulated
# seconds of blinking (no EEPROM: the poll runs out, then the error code) and over 10 s of
# boot then idle; and the boot's instruction count. A ratio above 1 is faster than the
# real chip. Reported only: nothing here passes or fails on a number.
#   bench/vboard.sh [IMAGE]      (default: build/arm/firmware.elf)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/build.sh --quiet vboard
echo "host: $(nproc) cores, $(uname -m); $(date -u +%Y-%m-%dT%H:%MZ)"
for i in 1 2 3; do
  echo "run $i:"
  build/host/vboard bench "$@"
done
