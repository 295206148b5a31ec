#!/usr/bin/env bash
# Builds every preset and runs every test: native debug, native with the address and
# undefined-behaviour sanitizers, native with the thread sanitizer, 32-bit Windows under Wine and
# native release (configure, build, test); the benchmarks and the fuzz targets (built only); then
# the installed package used by a separate project. Installs what a fresh machine lacks first.
# Each suite ends with one line of its own; the last line is `N passed, M failed`.
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh || exit 1

# gcc 12's thread sanitizer expects the address-space layout of kernels with fewer bits of mmap
# randomisation and stops with "unexpected memory mapping" on newer ones; its runs go without
# address randomisation where this process may turn it off.
tsan_launcher=()
if setarch "$(uname -m)" -R true >/dev/null 2>&1; then
  tsan_launcher=(setarch "$(uname -m)" -R)
fi

passed=0
failed=0
# One suite: its name, its log, the lines of the log shown on failure, then the command.
suite() {
  local name=$1 log=$2 lines=$3
  shift 3
  echo "=== $name ==="
  if "$@" >"$log" 2>&1; then
    passed=$((passed + 1))
    grep -E 'tests passed|tests failed' "$log" | tail -n 1
    echo "$name: ok"
  else
    failed=$((failed + 1))
    tail -n "$lines" "$log"
    echo "$name: FAILED (log: $log)"
  fi
}
build_only() { cmake --preset "$1" && cmake --build --preset "$1"; }

mkdir -p out
suite "format" out/format.log 20 bash scripts/check-format.sh
for preset in debug asan tsan win32 release; do
  if [ "$preset" = win32 ]; then
    # Set the Wine prefix up once before tests start programs in it in parallel.
    mkdir -p out/win32/wineprefix
    WINEPREFIX="$PWD/out/win32/wineprefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml=" \
      wineboot -i >/dev/null 2>&1 || true
    WINEPREFIX="$PWD/out/win32/wineprefix" wineserver -w >/dev/null 2>&1 || true
  fi
  launcher=()
  if [ "$preset" = tsan ]; then launcher=("${tsan_launcher[@]}"); fi
  suite "$preset" "out/$preset-workflow.log" 60 "${launcher[@]}" cmake --workflow --preset "$preset"
done
for preset in bench fuzz; do
  suite "$preset (build)" "out/$preset-build.log" 40 build_only "$preset"
done
# The installed package, used by a separate project, from the trees built above.
for preset in release debug win32; do
  suite "installed package ($preset)" "out/$preset-consumer.log" 30 bash scripts/test-consumer.sh "$preset"
done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
