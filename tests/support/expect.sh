# The tally and the checks the shell suites share, sourced by each suite after it has made its
# scratch folder (where run keeps a program's output). A suite names each case with begin, runs
# programs with run and checks them with the expect_ functions, and ends with summary GROUP.
# run_prefix, when a suite sets it, is the command line of an emulator (wine) that runs the program.

failures=0
passes=0
name="(none)"
[ -n "${run_prefix+set}" ] || run_prefix=()

begin() { name=$1; }
fail() {
  failures=$((failures + 1))
  printf 'FAIL [%s]: %s\n' "$name" "$1"
  if [ -n "${2:-}" ]; then printf '%s\n' "$2" | sed 's/^/    | /' | head -n 40; fi
}
pass() { passes=$((passes + 1)); }

# Runs a program with nothing on its input; leaves its exit code in rc, its output in out and its
# error output in err, both without carriage returns (a Windows program's line ends).
run() {
  "${run_prefix[@]}" "$@" >"$scratch/.out" 2>"$scratch/.err" </dev/null
  rc=$?
  out=$(tr -d '\r' <"$scratch/.out")
  err=$(tr -d '\r' <"$scratch/.err")
}

expect_rc() {
  if [ "$rc" = "$1" ]; then pass; else fail "exit code $rc, expected $1" "$out${err:+$'\n'stderr: $err}"; fi
}
# expect_equal GOT EXPECTED WHAT
expect_equal() { if [ "$1" = "$2" ]; then pass; else fail "$3" "got:"$'\n'"$1"$'\n'"expected:"$'\n'"$2"; fi; }
expect_line() {
  if grep -Fxq -- "$1" <<<"$out"; then pass; else fail "no line '$1'" "$out"; fi
}
expect_match() {
  if grep -Eq -- "$1" <<<"$out"; then pass; else fail "no line matching /$1/" "$out"; fi
}
expect_no_match() {
  if grep -Eq -- "$1" <<<"$out"; then fail "a line matches /$1/" "$out"; else pass; fi
}

# The suite's last line: "GROUP: N passed, M failed", and its exit status nonzero on a failure.
summary() {
  echo "$1: $passes passed, $failures failed"
  [ "$failures" = 0 ]
}
