#!/usr/bin/env bash
# Builds and runs every test: native debug, native with the sanitizers, and 32-bit Windows under Wine.
set -uo pipefail
cd "$(dirname "$0")/.."

status=0
for preset in debug asan win32; do
  echo "=== $preset ==="
  log="out/$preset-workflow.log"
  mkdir -p out
  if cmake --workflow --preset "$preset" >"$log" 2>&1; then
    grep -E 'tests passed|tests failed' "$log" | tail -n 1
  else
    status=1
    tail -n 60 "$log"
    echo "$preset: FAILED"
  fi
done
exit $status
