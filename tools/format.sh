#!/usr/bin/env bash
# Formats every C++ file of the tree with .clang-format; with --check, changes nothing and
# fails, naming each line, where a file is not formatted. Generated files (their first
# lines say "do not edit by hand") keep their generator's layout.
set -euo pipefail
cd "$(dirname "$0")/.."

check=0
case "${1:-}" in
  --check) check=1 ;;
  "") ;;
  *) echo "usage: tools/format.sh [--check]" >&2; exit 2 ;;
esac

command -v clang-format >/dev/null || { echo "clang-format not found: run tools/deps.sh" >&2; exit 2; }

files=()
while IFS= read -r -d '' f; do
  head -n 3 "$f" | grep -q "do not edit by hand" || files+=("$f")
done < <(git ls-files -z --cached --others --exclude-standard -- '*.cpp' '*.hpp')

if [ $check -eq 1 ]; then
  clang-format --dry-run -Werror "${files[@]}"
else
  # A second pass settles what the first leaves half done (braced lists that change layout).
  clang-format -i "${files[@]}"
  clang-format -i "${files[@]}"
fi
