#!/usr/bin/env bash
# Builds the libFuzzer targets (preset fuzz: clang-14, ASan and UBSan, fault guards off) and runs
# each for a bounded time, starting from its seed corpus and saved findings. Fails when a
# target finds anything (a crash, a sanitizer report, a broken oracle, a leak, a timeout).
#
#   scripts/fuzz.sh [seconds per target, default 60] [target ...]
#   FUZZ_JOBS=4 scripts/fuzz.sh 600     # run up to four targets at a time
#   FUZZ_WORKERS=6 FUZZ_RUNS=10000000 scripts/fuzz.sh 7200 file_names
#                                       # six processes on one target sharing its corpus, each
#                                       # stopping after its share of the runs (or the time)
#
# New corpus entries go to out/fuzz/corpus/<target>/, findings to out/fuzz/findings/<target>/;
# copy a finding into fuzz/regressions/<target>/ once fixed, so every test run replays it. The
# last line is `N passed, M failed`, counting the targets.
set -uo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-60}
shift $(( $# > 0 ? 1 : 0 ))
jobs=${FUZZ_JOBS:-1}
workers=${FUZZ_WORKERS:-1}
runs=${FUZZ_RUNS:-}

mkdir -p out
cmake --preset fuzz >out/fuzz-configure.log 2>&1 || { cat out/fuzz-configure.log; exit 1; }
cmake --build --preset fuzz >out/fuzz-build.log 2>&1 || { tail -n 40 out/fuzz-build.log; exit 1; }

bin=out/fuzz/fuzz
if [ $# -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for exe in "$bin"/kdx_fuzz_*; do
    [ -x "$exe" ] && targets+=("${exe##*/kdx_fuzz_}")
  done
fi
[ ${#targets[@]} -gt 0 ] || { echo "no fuzz targets built"; exit 1; }

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1:${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"

# One fuzzing process of a target: worker number, log.
run_worker() {
  local name=$1 worker=$2 log=$3 work=out/fuzz/corpus/$1 findings=out/fuzz/findings/$1
  local share=()
  [ -n "$runs" ] && share=(-runs=$(( (runs + workers - 1) / workers )))
  "$bin/kdx_fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=16384 \
      -print_final_stats=1 -dict=fuzz/kdx.dict -artifact_prefix="$findings/" -seed=$(( worker + 1 )) \
      "${share[@]}" "$work" fuzz/corpus/"$name" fuzz/regressions/"$name" >"$log" 2>&1
}

run_one() {
  local name=$1
  local work=out/fuzz/corpus/$name findings=out/fuzz/findings/$name
  mkdir -p "$work" "$findings" fuzz/regressions/"$name"
  local log=out/fuzz/$name.log
  local status=0 logs=() wpids=()
  if [ "$workers" -le 1 ]; then
    run_worker "$name" 0 "$log" || status=$?
    logs=("$log")
  else
    for ((w = 0; w < workers; ++w)); do
      run_worker "$name" "$w" "out/fuzz/$name.$w.log" &
      wpids+=($!)
      logs+=("out/fuzz/$name.$w.log")
    done
    for pid in "${wpids[@]}"; do
      wait "$pid" || status=$?
    done
    cat "${logs[@]}" >"$log"
  fi
  local execs=0 cov=0 e c
  for l in "${logs[@]}"; do
    e=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$l" | grep -o '[0-9]*$')
    c=$(grep -E '^#[0-9]+' "$l" | tail -n 1 | grep -o 'cov: [0-9]*' | grep -o '[0-9]*')
    execs=$(( execs + ${e:-0} ))
    [ "${c:-0}" -gt "$cov" ] && cov=${c:-0}
  done
  if [ $status -eq 0 ]; then
    echo "$name: ok, $execs executions, coverage $cov"
  else
    echo "$name: FINDING (exit $status), see $log and $findings/"
    grep -E 'ERROR|oracle broken|SUMMARY' "$log" | head -n 5
  fi
  return $status
}

passed=0
failed=0
pids=()
# Counts the target of the oldest running process.
reap() {
  if wait "${pids[0]}"; then passed=$((passed + 1)); else failed=$((failed + 1)); fi
  pids=("${pids[@]:1}")
}
for name in "${targets[@]}"; do
  if [ ! -x "$bin/kdx_fuzz_$name" ]; then
    echo "$name: no such target"
    failed=$((failed + 1))
    continue
  fi
  run_one "$name" &
  pids+=($!)
  if [ ${#pids[@]} -ge "$jobs" ]; then reap; fi
done
while [ ${#pids[@]} -gt 0 ]; do reap; done
echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
