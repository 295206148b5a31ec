#!/usr/bin/env bash
# Tests of the project's scripts, one group per run:
#   scripts_test.sh deps|lines|server|bench
# deps: scripts/install-deps.sh against stand-ins for dpkg-query, dpkg, apt-get and id on the
# PATH (nothing is installed); lines: the suite and closing lines of scripts/test-all.sh and
# .ci/run; server: the configure-time check of KDX_UPDATE_SERVER; bench: the benchmark scripts'
# refusals, which come before anything is built.
set -uo pipefail

group=${1:?usage: scripts_test.sh deps|lines|server|bench}
repo=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kdx-scripts-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=../support/expect.sh
source "$repo/tests/support/expect.sh"

# --- install-deps.sh ------------------------------------------------------------------------

# A copy of the repository's scripts beside stand-ins: dpkg-query answers from the list of
# installed packages in $fake/installed, id -u from $fake/uid, and dpkg and apt-get record
# their arguments in $fake/calls (apt-get printing apt's kind of noise).
fake_system() {
  fake=$scratch/fake-$1
  mkdir -p "$fake/bin" "$fake/repo/scripts"
  cp "$repo/scripts/install-deps.sh" "$fake/repo/scripts/"
  printf 'echo "build-libsodium-mingw $*" >>"%s/calls"\n' "$fake" >"$fake/repo/scripts/build-libsodium-mingw.sh"
  : >"$fake/installed"
  : >"$fake/calls"
  echo 0 >"$fake/uid"
  cat >"$fake/bin/dpkg-query" <<STUB
#!/usr/bin/env bash
grep -qxF -- "\${@: -1}" "$fake/installed" && printf 'install ok installed'
STUB
  cat >"$fake/bin/id" <<STUB
#!/usr/bin/env bash
cat "$fake/uid"
STUB
  cat >"$fake/bin/dpkg" <<STUB
#!/usr/bin/env bash
echo "dpkg \$*" >>"$fake/calls"
[ "\$1" = --print-foreign-architectures ] && cat "$fake/arch" 2>/dev/null
exit 0
STUB
  cat >"$fake/bin/apt-get" <<STUB
#!/usr/bin/env bash
echo "apt-get \$*" >>"$fake/calls"
echo "debconf: delaying package configuration, since apt-utils is not installed"
echo "Setcap worked! gst-ptp-helper is not suid!"
exit "\$(cat "$fake/apt-status" 2>/dev/null || echo 0)"
STUB
  chmod +x "$fake/bin/"*
}
deps() { run env PATH="$fake/bin:$PATH" KDX_SODIUM_ROOT="$fake/sodium" bash "$fake/repo/scripts/install-deps.sh" "$@"; }

deps_tests() {
  local demo="cmake make g++ googletest nlohmann-json3-dev libcli11-dev libboost-dev libsodium-dev"

  begin "the demo installs its eight packages and nothing else, in one printed line"
  fake_system demo
  deps demo
  expect_rc 0
  expect_equal "$out" "install-deps: installing 8 packages for demo (apt's output in out/install-deps.log)" "the printed output"
  expect_equal "$(grep '^apt-get install' "$fake/calls")" "apt-get install -y -qq --no-install-recommends $demo" "the packages apt installs"
  if grep -q 'add-architecture' "$fake/calls"; then fail "the demo added the i386 architecture"; else pass; fi
  if grep -q 'Setcap worked' "$fake/repo/out/install-deps.log"; then pass; else fail "apt's output is not in the log"; fi

  begin "only what is missing is installed; nothing at all when everything is there"
  fake_system some
  printf '%s\n' cmake make g++ googletest >"$fake/installed"
  deps demo
  expect_equal "$(grep '^apt-get install' "$fake/calls")" "apt-get install -y -qq --no-install-recommends nlohmann-json3-dev libcli11-dev libboost-dev libsodium-dev" "the packages apt installs"
  tr ' ' '\n' <<<"$demo" >"$fake/installed"
  : >"$fake/calls"
  deps demo
  expect_rc 0
  expect_equal "$out$err" "" "output with nothing to install"
  expect_equal "$(cat "$fake/calls")" "" "calls with nothing to install"

  begin "a user who is not root is told the missing packages and both commands"
  fake_system user
  echo 1000 >"$fake/uid"
  printf '%s\n' cmake make >"$fake/installed"
  deps demo
  expect_rc 1
  expect_equal "$err" "install-deps: missing g++ googletest nlohmann-json3-dev libcli11-dev libboost-dev libsodium-dev; install them as root: su -c 'bash scripts/install-deps.sh demo' (or sudo bash scripts/install-deps.sh demo)" "the message"
  expect_equal "$(cat "$fake/calls")" "" "calls as a user"

  begin "the tests add Wine's i386 architecture, the layout check's packages and the fuzz targets'"
  fake_system tests
  deps tests
  expect_rc 0
  local installed
  installed=$(grep '^apt-get install' "$fake/calls")
  local pkg
  for pkg in wine32:i386 g++-mingw-w64-i686-posix clang-format git clang-14 llvm pkg-config libbenchmark-dev; do
    case " $installed " in *" $pkg "*) pass ;; *) fail "tests do not install $pkg" "$installed" ;; esac
  done
  if grep -qx 'dpkg --add-architecture i386' "$fake/calls"; then pass; else fail "no i386 architecture added" "$(cat "$fake/calls")"; fi
  if grep -qx "build-libsodium-mingw $fake/sodium" "$fake/calls"; then pass; else fail "libsodium for mingw-w64 not built" "$(cat "$fake/calls")"; fi
  # Every package there but the mingw-w64 libsodium: only that is built, and a user is told of it.
  deps --list tests
  cp "$scratch/.out" "$fake/installed"
  : >"$fake/calls"
  echo 1000 >"$fake/uid"
  deps tests
  expect_rc 1
  expect_equal "$err" "install-deps: missing (libsodium built for mingw-w64); install them as root: su -c 'bash scripts/install-deps.sh tests' (or sudo bash scripts/install-deps.sh tests)" "the message"
  echo 0 >"$fake/uid"
  deps tests
  expect_rc 0
  expect_equal "$(cat "$fake/calls")" "build-libsodium-mingw $fake/sodium" "the calls with only libsodium missing"

  begin "the benchmarks install git and python3, not Wine"
  run bash "$repo/scripts/install-deps.sh" --list bench
  expect_rc 0
  if grep -qx git <<<"$out" && grep -qx python3 <<<"$out"; then pass; else fail "bench lacks git or python3" "$out"; fi
  if grep -q wine <<<"$out"; then fail "bench installs Wine" "$out"; else pass; fi
  run bash "$repo/scripts/install-deps.sh" --list demo
  expect_equal "$out" "$(tr ' ' '\n' <<<"$demo")" "the demo's list"

  begin "apt's failure shows the log's end and fails; a purpose it does not know is refused"
  fake_system broken
  echo 100 >"$fake/apt-status"
  deps demo
  expect_rc 1
  case "$err" in *"Setcap worked"*"install-deps: apt failed (the whole output is in out/install-deps.log)"*) pass ;; *) fail "no log tail on failure" "$err" ;; esac
  deps everything
  expect_rc 2
}

# --- the lines of the test command and CI -----------------------------------------------------

lines_tests() {
  # shellcheck source=../../scripts/suite-lines.sh
  source "$repo/scripts/suite-lines.sh"
  begin "a suite's line counts the tests its ctest run skipped, and names them"
  cat >"$scratch/ctest.log" <<'LOG'
100% tests passed, 0 tests failed out of 364

Total Test time (real) =  47.38 sec

The following tests did not run:
	117 - ContainerFaultTest.FileBeyondTheAddressSpaceIsRefused (Skipped)
	230 - FullDiskTest.BuildOnAFullDiskRollsBack (Skipped)
LOG
  : >"$scratch/empty.log"
  out=$(suite "debug" "$scratch/debug.log" 5 cp "$scratch/ctest.log" /dev/stdout; suite "format" "$scratch/f.log" 5 true; suite "asan" "$scratch/a.log" 5 bash -c 'cat "$1"; exit 1' _ "$scratch/ctest.log"; closing_line)
  expect_equal "$(grep -E '^(debug|format|asan): ' <<<"$out")" "debug: ok, 2 skipped
format: ok, 0 skipped
asan: FAILED, 2 skipped (log: $scratch/a.log)" "the suites' lines"
  if grep -qx 'skipped: FullDiskTest.BuildOnAFullDiskRollsBack' <<<"$out"; then pass; else fail "the skipped test is not named" "$out"; fi
  expect_equal "$(tail -n 1 <<<"$out")" "2 passed, 1 failed, 4 skipped" "the closing line"

  begin "the closing lines CI reads, with and without skips"
  local line
  for line in "10 passed, 0 failed, 15 skipped|10 0 15" "9 passed, 1 failed|9 1 0" "0 passed, 0 failed, 0 skipped|0 0 0"; do
    if closing_counts "${line%|*}"; then
      expect_equal "$closing_passed $closing_failed $closing_skipped" "${line#*|}" "counts of '${line%|*}'"
    else
      fail "'${line%|*}' is not taken as a closing line"
    fi
  done
  for line in "10 passed, 0 failed, skipped" "debug: ok, 2 skipped" "10 passed" "100% tests passed, 0 tests failed out of 364"; do
    if closing_counts "$line"; then fail "'$line' is taken as a closing line"; else pass; fi
  done
  # .ci/run and the test command read the same lines.
  if grep -q 'source scripts/suite-lines.sh' "$repo/.ci/run" && grep -q 'closing_counts "$last"' "$repo/.ci/run"; then pass; else fail ".ci/run does not read the closing line with closing_counts"; fi
}

# --- KDX_UPDATE_SERVER ----------------------------------------------------------------------

server_tests() {
  begin "configure takes the scheme and host of an HTTP server and refuses anything else"
  local value
  for value in http://update.invalid http://updates.example.net:8080 "http://127.0.0.1:8080" "http://[::1]:80"; do
    run cmake -DKDX_UPDATE_SERVER="$value" -P "$repo/cmake/update_server.cmake"
    expect_rc 0
  done
  for value in notaurl http://updates.example.net/ https://updates.example.net http://updates.example.net/path \
               "http://a b" http:// http://x:0 http://x:70000 ""; do
    run cmake -DKDX_UPDATE_SERVER="$value" -P "$repo/cmake/update_server.cmake"
    if [ "$rc" != 0 ] && grep -q "KDX_UPDATE_SERVER is '$value'" <<<"$err"; then pass; else fail "'$value' was taken" "$err"; fi
  done
}

# --- the benchmark scripts ------------------------------------------------------------------

bench_tests() {
  begin "the benchmark scripts refuse wrong arguments with their usage, before building anything"
  # script and arguments|text of the refusal
  local cases=(
    "headline abc|repetitions is a number above 0, not 'abc'"
    "headline 0|repetitions is a number above 0, not '0'"
    "headline 3 4|(one argument at most)"
    "versus|OTHER is required"
    "versus $scratch/nowhere|is no folder"
    "versus $scratch|has no out/bench/bench/kdx_bench_store"
    "update-rows --bogus|unknown option --bogus"
    "update-rows --filter|--filter takes a value"
    "update-rows --before-reps x|--before-reps takes a number above 0, not 'x'"
    "update-rows 3 4|one repetitions at most"
    "update-rows two|repetitions takes a number above 0, not 'two'"
    "update-rows --before no-such-revision-here|--before no-such-revision-here names no revision"
  )
  local c words script
  for c in "${cases[@]}"; do
    read -r -a words <<<"${c%%|*}"
    script=${words[0]}
    run bash "$repo/bench/$script" "${words[@]:1}"
    expect_rc 2
    case "$err" in
      "bench/$script: "*"${c#*|}"*$'\n'"usage: bench/$script "*) pass ;;
      *) fail "bench/${c%%|*}: no refusal with '${c#*|}' and the usage" "$err" ;;
    esac
    expect_equal "$out" "" "standard output of bench/${c%%|*}"
  done
  for script in headline versus update-rows; do
    run bash "$repo/bench/$script" --help
    expect_rc 0
    case "$out" in "usage: bench/$script"*) pass ;; *) fail "bench/$script --help" "$out" ;; esac
  done
}

case "$group" in
  deps) deps_tests ;;
  lines) lines_tests ;;
  server) server_tests ;;
  bench) bench_tests ;;
  *) echo "unknown group $group" >&2; exit 2 ;;
esac

summary "$group"
