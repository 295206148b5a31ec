#!/usr/bin/env bash
# Installs a build into a scratch prefix with `cmake --install`, puts a small store beside the
# installed library, then builds the separate project tests/consumer against the installed
# package twice (find_package and pkg-config) and runs it, and runs the installed kdxhost.
#   scripts/test-consumer.sh [PRESET]     PRESET: release (default), debug or win32
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
preset=${1:-release}
build="$repo/out/$preset"

work=$(mktemp -d "${TMPDIR:-/tmp}/kdx-consumer.XXXXXX")
trap 'rm -rf "$work"' EXIT
prefix="$work/prefix"

step() { echo "--- $*"; }
fail() { echo "test-consumer: $*" >&2; exit 1; }

step "build and install the $preset preset into a scratch prefix"
cmake --preset "$preset" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure failed"; }
cmake --build --preset "$preset" >"$work/build.log" 2>&1 || { tail -40 "$work/build.log"; fail "build failed"; }
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || fail "install failed"

consumer_args=()
if [ "$preset" = win32 ]; then
  # shellcheck source=scripts/wine-env.sh
  source "$repo/scripts/wine-env.sh"
  wine_env "$build"
  trap 'wine_end; rm -rf "$work"' EXIT
  run=(wine)
  exe=.exe
  libfolder="$prefix/bin"   # the DLL lies beside the programs
  native_path() { winepath -w "$1" 2>/dev/null; }
  consumer_args=(-DCMAKE_TOOLCHAIN_FILE="$repo/cmake/mingw-i686.cmake" -DCMAKE_EXE_LINKER_FLAGS=-static)
  cc="i686-w64-mingw32-gcc-posix -static-libgcc"   # -static would look for libkdx30952.a only
else
  run=()
  exe=
  libfolder="$prefix/lib"
  native_path() { echo "$1"; }
  cc=${CC:-cc}
fi
for file in "$prefix/include/kdx30952.h" "$prefix/bin/kdxhost$exe" "$prefix/bin/kdxpack$exe" \
            "$prefix/lib/cmake/kdx30952/kdx30952Config.cmake" "$prefix/lib/pkgconfig/kdx30952.pc"; do
  [ -f "$file" ] || fail "the install lacks ${file#"$prefix/"}"
done

step "a store at 3.1.400 beside the installed library"
"${run[@]}" "$prefix/bin/kdxpack$exe" init "$(native_path "$libfolder/ZT11")" --version 3.1.400 \
  --base 3.1.390 --records 50 >/dev/null
expected=3.1.400.000000

step "consumer built with find_package(kdx30952)"
cmake -S "$repo/tests/consumer" -B "$work/consumer" -DCMAKE_PREFIX_PATH="$prefix" \
  "${consumer_args[@]}" >"$work/consumer-configure.log" 2>&1 || { cat "$work/consumer-configure.log"; fail "consumer configure failed"; }
cmake --build "$work/consumer" >"$work/consumer-build.log" 2>&1 || { cat "$work/consumer-build.log"; fail "consumer build failed"; }
consumer="$work/consumer/kdx30952_consumer$exe"
if [ "$preset" = win32 ]; then cp "$libfolder/kdx30952.dll" "$work/consumer/"; fi
# The library is linked at load time; its store root is the folder the loaded library lies in.
if [ "$preset" = win32 ]; then
  # A copy beside the program is what loads: give it the store too.
  cp -r "$libfolder/ZT11" "$work/consumer/"
fi
# The imported target carries the library's full path: CMake gives the consumer's build a run
# path to its folder, so it runs with no LD_LIBRARY_PATH.
"${run[@]}" "$consumer" "$expected" || fail "the find_package consumer failed"

step "consumer built with pkg-config"
# A package under a prefix of its own: pkg-config finds it through PKG_CONFIG_PATH, and its
# flags name the prefix's own folders.
export PKG_CONFIG_PATH="$prefix/lib/pkgconfig"
flags=$(pkg-config --cflags --libs kdx30952) || fail "pkg-config knows no kdx30952"
expected_flags="-I$prefix/include -L$prefix/lib -lkdx30952"
[ "$(echo $flags)" = "$expected_flags" ] || fail "pkg-config gives '$flags', not '$expected_flags'"
mkdir -p "$work/pc"
if [ "$preset" = win32 ]; then
  # shellcheck disable=SC2086
  $cc -o "$work/pc/consumer$exe" "$repo/tests/consumer/consumer.c" $flags || fail "the pkg-config build failed"
  # Windows loads a DLL from the program's folder: the consumer gets a copy, and the store beside it.
  cp "$libfolder/kdx30952.dll" "$work/pc/" && cp -r "$libfolder/ZT11" "$work/pc/"
else
  # The run path the package names finds the library where it is installed, with no
  # LD_LIBRARY_PATH.
  rpath=$(pkg-config --variable=rpath_flags kdx30952)
  [ "$rpath" = "-Wl,-rpath,$prefix/lib" ] || fail "pkg-config gives the run path '$rpath'"
  # shellcheck disable=SC2086
  $cc -o "$work/pc/consumer$exe" "$repo/tests/consumer/consumer.c" $flags $rpath || fail "the pkg-config build failed"
fi
(unset LD_LIBRARY_PATH; "${run[@]}" "$work/pc/consumer$exe" "$expected") || fail "the pkg-config consumer failed"

step "the installed kdxhost finds the installed library"
answer=$("${run[@]}" "$prefix/bin/kdxhost$exe" version | tr -d '\r')
[ "$answer" = "data version: $expected" ] || fail "installed kdxhost said: $answer"
echo "$answer"

echo "test-consumer: the installed package works"
