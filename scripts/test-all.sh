#!/usr/bin/env bash
# Builds every preset and runs every test: native debug, native with the address and
# undefined-behaviour sanitizers, native with the thread sanitizer, 32-bit Windows under Wine and
# native release (configure, build, test); the benchmarks and the fuzz targets (built only); then
# the installed package used by a separate project. Installs what a fresh machine lacks first.
# Each suite ends with one line of its own, `NAME: ok, K skipped`, and the last line is
# `N passed, M failed, K skipped` (scripts/suite-lines.sh).
set -uo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh tests || exit 1

# gcc 12's thread sanitizer expects the address-space layout of kernels with fewer bits of mmap
# randomisation and stops with "unexpected memory mapping" on newer ones; its runs go without
# address randomisation where this process may turn it off.
tsan_launcher=()
if setarch "$(uname -m)" -R true >/dev/null 2>&1; then
  tsan_launcher=(setarch "$(uname -m)" -R)
fi

# shellcheck source=scripts/suite-lines.sh
source scripts/suite-lines.sh
# shellcheck source=scripts/wine-env.sh
source scripts/wine-env.sh
build_only() { cmake --preset "$1" && cmake --build --preset "$1"; }

mkdir -p out
suite "format" out/format.log 20 bash scripts/check-format.sh
for preset in debug asan tsan win32 release; do
  if [ "$preset" = win32 ]; then
    # Set the Wine prefix up once before tests start programs in it in parallel.
    (wine_env "$PWD/out/win32" && wineboot -i >/dev/null 2>&1; wineserver -w >/dev/null 2>&1) || true
  fi
  launcher=()
  if [ "$preset" = tsan ]; then launcher=("${tsan_launcher[@]}"); fi
  suite "$preset" "out/$preset-workflow.log" 60 "${launcher[@]}" cmake --workflow --preset "$preset"
  if [ "$preset" = win32 ]; then (wine_env "$PWD/out/win32" && wine_end); fi
done
for preset in bench fuzz; do
  suite "$preset (build)" "out/$preset-build.log" 40 build_only "$preset"
done
# The installed package, used by a separate project, from the trees built above.
for preset in release debug win32; do
  suite "installed package ($preset)" "out/$preset-consumer.log" 30 bash scripts/test-consumer.sh "$preset"
done
closing_line
[ "$suites_failed" -eq 0 ]
