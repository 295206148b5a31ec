# The lines the test command and CI print for each suite and at the end, sourced by
# scripts/test-all.sh and .ci/run. A suite's line is `NAME: ok, K skipped` or
# `NAME: FAILED, K skipped (log: LOG)`; the closing line is `N passed, M failed, K skipped`:
# N and M count suites, K the tests that the suites' ctest runs skipped (a test that cannot
# run on this machine, as a non-root user or under Wine, says so and is skipped).

# The tests a ctest log names as skipped, one name a line.
skipped_tests() {
  sed -nE 's/^[[:space:]]*[0-9]+ - (.+) \(Skipped\)$/\1/p' "$1"
}

# The counts of a closing line into closing_passed, closing_failed and closing_skipped (0 when
# the line has no skipped part); false when the line is no closing line.
closing_counts() {
  if [[ $1 =~ ^([0-9]+)\ passed,\ ([0-9]+)\ failed(,\ ([0-9]+)\ skipped)?$ ]]; then
    closing_passed=${BASH_REMATCH[1]}
    closing_failed=${BASH_REMATCH[2]}
    closing_skipped=${BASH_REMATCH[4]:-0}
    return 0
  fi
  return 1
}

suites_passed=0
suites_failed=0
tests_skipped=0
# One suite: its name, its log, the lines of the log shown on failure, then the command. The
# skipped tests are named above the suite's line.
suite() {
  local name=$1 log=$2 lines=$3
  shift 3
  echo "=== $name ==="
  local status=0
  "$@" >"$log" 2>&1 || status=$?
  local skipped
  skipped=$(skipped_tests "$log")
  local count=0
  if [ -n "$skipped" ]; then count=$(wc -l <<<"$skipped"); fi
  tests_skipped=$((tests_skipped + count))
  if [ -n "$skipped" ]; then sed 's/^/skipped: /' <<<"$skipped"; fi
  if [ "$status" -eq 0 ]; then
    suites_passed=$((suites_passed + 1))
    grep -E 'tests passed|tests failed' "$log" | tail -n 1
    echo "$name: ok, $count skipped"
  else
    suites_failed=$((suites_failed + 1))
    tail -n "$lines" "$log"
    echo "$name: FAILED, $count skipped (log: $log)"
  fi
}

closing_line() {
  echo "$suites_passed passed, $suites_failed failed, $tests_skipped skipped"
}
