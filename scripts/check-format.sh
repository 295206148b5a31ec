#!/usr/bin/env bash
# Fails when a tracked C or C++ file differs from the layout of .clang-format, naming each such
# file; `scripts/check-format.sh --fix` rewrites them in place instead.
# Usage: scripts/check-format.sh [--fix]
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.c' '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  clang-format -i "${files[@]}"
  exit 0
fi
faults=0
for file in "${files[@]}"; do
  if ! clang-format --dry-run --Werror "$file" >/dev/null 2>&1; then
    echo "$file: not in the tree's layout (scripts/check-format.sh --fix)"
    faults=1
  fi
done
if ((faults)); then exit 1; fi
echo "layout kept: ${#files[@]} files"
