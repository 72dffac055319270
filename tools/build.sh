#!/usr/bin/env bash
# Installs what is missing, then builds the image (arm preset) and the host side (host
# preset); with a target name, only that target of the host build. With --quiet the
# build's output is shown only when it fails. LINT=ON adds the clang-tidy tests.
set -euo pipefail
cd "$(dirname "$0")/.."

quiet=0
if [ "${1:-}" = --quiet ]; then quiet=1; shift; fi
target=${1:-}

step() {
  if [ $quiet -eq 0 ]; then "$@"; return; fi
  local log
  log=$(mktemp)
  if ! "$@" >"$log" 2>&1; then cat "$log" >&2; rm -f "$log"; return 1; fi
  rm -f "$log"
}

tools/deps.sh
step cmake --preset arm
step cmake --build --preset arm
step cmake --preset host -DLINT="${LINT:-OFF}"
step cmake --build --preset host ${target:+--target "$target"}
