#!/usr/bin/env bash
# Virtual board speed, one table: simulated time per wall second (a ratio above 1 is
# faster than the real chip) for a boot, a campaign of boots, a power-cut sweep, blinking,
# the held bus and idling, with fast-forward and with --no-skip side by side, each the
# median of several runs; then the firmware's own cost (flash, RAM, instructions of a
# boot and of one LCD data byte); then the same two loops on the board, on bare Unicorn and
# on QEMU, and a whole `vboard run` process. Reported only: nothing here passes or fails on
# a number.
#   bench/vboard.sh [IMAGE] [--runs N]      (default: build/arm/firmware.elf, 5 runs)
set -euo pipefail
cd "$(dirname "$0")/.."
tools/build.sh --quiet vboard
echo "host: $(nproc) cores, $(uname -m), load $(cut -d' ' -f1-3 /proc/loadavg); $(date -u +%Y-%m-%dT%H:%MZ)"
build/host/vboard bench --runs 5 "$@"
