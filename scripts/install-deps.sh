#!/usr/bin/env bash
# Installs the Debian 12 packages that one purpose needs, and nothing else:
#   scripts/install-deps.sh [PURPOSE...]     PURPOSE: demo, tests, bench (default: all three)
#   scripts/install-deps.sh --list PURPOSE...   prints the packages, one a line, and installs nothing
# demo: the release build of the library and the two programs (scripts/demo.sh); tests: every
# preset built and tested, the Windows build under Wine, the installed package, the layout check
# and the fuzz targets (scripts/test-all.sh, scripts/fuzz.sh); bench: the benchmarks (bench/).
# Does nothing when everything is there. Otherwise, as root, it installs what is missing with apt
# (its output goes to out/install-deps.log) and prints one line; as another user it stops with
# one line naming the missing packages and the command that installs them.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/install-deps.sh [--list] [demo|tests|bench ...]" >&2
  exit 2
}

# The library, the tools and the GoogleTest suites built natively: what the demo needs.
# libboost-dev: kdxhost's HTTP (Beast, header-only); libsodium-dev: the tools' signatures.
demo_packages=(cmake make g++ googletest nlohmann-json3-dev libcli11-dev libboost-dev libsodium-dev)
# The test command: mingw-w64 and a Wine that runs 32-bit programs for the win32 preset;
# pkg-config for the installed package's consumer; clang-format and git for
# scripts/check-format.sh; the bench preset built (Google Benchmark, and zlib and ISA-L as its
# comparisons); clang-14 and its runtime for the fuzz targets, llvm's symbolizer for their reports;
# autoconf, automake, libtool and dpkg-dev for the Windows tools' libsodium, which
# scripts/build-libsodium-mingw.sh builds from Debian's source package under KDX_SODIUM_ROOT;
# nginx-light and python3 for the test of a publication served by nginx, openssl for its check of
# the publication's signature apart from our own code; tmux for the update client's tests (a
# terminal to show its progress on).
tests_packages=("${demo_packages[@]}" g++-mingw-w64-i686-posix binutils-mingw-w64-i686 wine wine32:i386 pkg-config
                clang-format git libbenchmark-dev zlib1g-dev libisal-dev clang-14 libclang-rt-14-dev llvm
                autoconf automake libtool dpkg-dev nginx-light python3 openssl tmux)
# The benchmarks: the bench preset (which builds kdxpack's library too), python3 for the
# scripts' figures, git for `bench/update-rows --before`, and nginx-light, wrk and curl for
# bench/serve (the mirror beside a static web server), bench/publish-serve (nginx serving a
# publication) and bench/fetch (the client beside curl).
bench_packages=(cmake make g++ nlohmann-json3-dev libcli11-dev libboost-dev libsodium-dev libbenchmark-dev zlib1g-dev
                libisal-dev python3 git nginx-light wrk curl)

list=false
if [ "${1:-}" = --list ]; then
  list=true
  shift
fi
purposes=("$@")
if [ ${#purposes[@]} -eq 0 ]; then purposes=(demo tests bench); fi
wanted=()
sodium_root=${KDX_SODIUM_ROOT:-/usr/local/i686-w64-mingw32}
sodium_mingw=false
for purpose in "${purposes[@]}"; do
  case "$purpose" in
    demo) wanted+=("${demo_packages[@]}") ;;
    tests) wanted+=("${tests_packages[@]}") sodium_mingw=true ;;
    bench) wanted+=("${bench_packages[@]}") ;;
    *) usage ;;
  esac
done
mapfile -t wanted < <(printf '%s\n' "${wanted[@]}" | awk '!seen[$0]++')
if $list; then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi

have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
need=()
for pkg in "${wanted[@]}"; do
  have "$pkg" || need+=("$pkg")
done
build_sodium=false
if $sodium_mingw && [ ! -f "$sodium_root/lib/libsodium.a" ]; then build_sodium=true; fi
if [ ${#need[@]} -eq 0 ] && ! $build_sodium; then
  exit 0
fi
command="bash scripts/install-deps.sh ${purposes[*]}"
if [ "$(id -u)" -ne 0 ]; then
  missing=("${need[@]}")
  if $build_sodium; then missing+=("(libsodium built for mingw-w64)"); fi
  echo "install-deps: missing ${missing[*]}; install them as root: su -c '$command' (or sudo $command)" >&2
  exit 1
fi
mkdir -p out
log=out/install-deps.log
echo "install-deps: installing ${#need[@]} packages$($build_sodium && echo " and libsodium for mingw-w64") for ${purposes[*]} (apt's output in $log)"
# Every step is tested: set -e does not reach inside a function whose status is tested.
install_all() {
  local pkg
  for pkg in "${need[@]}"; do
    if [[ $pkg == *:i386 ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
      dpkg --add-architecture i386 || return 1
      break
    fi
  done
  export DEBIAN_FRONTEND=noninteractive
  if [ ${#need[@]} -gt 0 ]; then
    apt-get update -qq || return 1
    apt-get install -y -qq --no-install-recommends "${need[@]}" || return 1
  fi
  if $build_sodium; then bash scripts/build-libsodium-mingw.sh "$sodium_root" || return 1; fi
}
install_all >"$log" 2>&1 || {
  tail -n 20 "$log" >&2
  echo "install-deps: apt failed (the whole output is in $log)" >&2
  exit 1
}
