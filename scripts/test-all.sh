#!/usr/bin/env bash
# Builds and runs every test: native debug, native with the address and undefined-behaviour
# sanitizers, native with the thread sanitizer, and 32-bit Windows under Wine.
set -uo pipefail
cd "$(dirname "$0")/.."

# gcc 12's thread sanitizer expects the address-space layout of kernels with fewer bits of mmap
# randomisation and stops with "unexpected memory mapping" on newer ones; its runs go without
# address randomisation where this process may turn it off.
tsan_launcher=()
if setarch "$(uname -m)" -R true >/dev/null 2>&1; then
  tsan_launcher=(setarch "$(uname -m)" -R)
fi

status=0
for preset in debug asan tsan win32; do
  echo "=== $preset ==="
  log="out/$preset-workflow.log"
  mkdir -p out
  if [ "$preset" = win32 ]; then
    # Set the Wine prefix up once before tests start programs in it in parallel.
    mkdir -p out/win32/wineprefix
    WINEPREFIX="$PWD/out/win32/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
      wineboot -i >/dev/null 2>&1 || true
    WINEPREFIX="$PWD/out/win32/wineprefix" wineserver -w >/dev/null 2>&1 || true
  fi
  launcher=()
  if [ "$preset" = tsan ]; then launcher=("${tsan_launcher[@]}"); fi
  if "${launcher[@]}" cmake --workflow --preset "$preset" >"$log" 2>&1; then
    grep -E 'tests passed|tests failed' "$log" | tail -n 1
  else
    status=1
    tail -n 60 "$log"
    echo "$preset: FAILED"
  fi
done
# The installed package, used by a separate project, from the trees built above.
for preset in debug win32; do
  echo "=== installed package ($preset) ==="
  if bash scripts/test-consumer.sh "$preset" >"out/$preset-consumer.log" 2>&1; then
    tail -n 1 "out/$preset-consumer.log"
  else
    status=1
    tail -n 30 "out/$preset-consumer.log"
    echo "installed package ($preset): FAILED"
  fi
done
exit $status
