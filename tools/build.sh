#!/usr/bin/env bash
# Installs what is missing, then builds the image (arm preset) and the host side (host
# preset); with a target name, only that target of the host build. With --quiet the
# build's output is shown only when it fails; --progress is --quiet with the build's
# [done/total] steps on one line of standard error. LINT=ON adds the clang-tidy tests.
set -euo pipefail
cd "$(dirname "$0")/.."

quiet=0
progress=0
if [ "${1:-}" = --quiet ]; then quiet=1; shift; fi
if [ "${1:-}" = --progress ]; then quiet=1; progress=1; shift; fi
target=${1:-}

step() {
  if [ $quiet -eq 0 ]; then "$@"; return; fi
  local log status=0
  log=$(mktemp)
  if [ $progress -eq 1 ]; then
    # Ninja's "[12/345] Building ..." lines, each over the last, cut to the terminal.
    local cols=${COLUMNS:-$(tput cols 2>/dev/null || echo 80)} shown=0
    while IFS= read -r line; do
      printf '%s\n' "$line" >>"$log"
      case $line in
        \[*/*\]*) printf '\r\033[K%s' "building: ${line:0:$((cols - 11))}" >&2; shown=1 ;;
      esac
    done < <("$@" 2>&1 && echo "exit 0" || echo "exit $?")
    [ $shown -eq 1 ] && printf '\r\033[K' >&2
    status=$(tail -1 "$log" | sed -n 's/^exit //p')
    sed -i '$d' "$log"
  else
    "$@" >"$log" 2>&1 || status=$?
  fi
  if [ "${status:-1}" -ne 0 ]; then cat "$log" >&2; rm -f "$log"; return 1; fi
  rm -f "$log"
}

tools/deps.sh
step cmake --preset arm
step cmake --build --preset arm
step cmake --preset host -DLINT="${LINT:-OFF}"
step cmake --build --preset host ${target:+--target "$target"}
