#!/usr/bin/env bash
# The whole host suite built with GCC's AddressSanitizer and UndefinedBehaviorSanitizer
# (the asan preset, build/asan), then run, all but clang-tidy, which reads the same
# sources either way. Any report ends its test with a failure.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/deps.sh
cmake --preset arm >/dev/null
cmake --build --preset arm >/dev/null
cmake --preset asan >/dev/null
cmake --build --preset asan
ctest --preset asan "$@"
