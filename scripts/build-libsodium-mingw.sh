#!/usr/bin/env bash
# Builds libsodium for the 32-bit Windows tools from Debian's own source package with mingw-w64,
# as a static library under PREFIX (default /usr/local/i686-w64-mingw32), where the win32 preset
# looks for it. Does nothing when that build is already there. The source comes through the
# machine's own Debian mirrors: their `deb` lines are turned into `deb-src` lines in a sources
# list of this script's own, so the machine's apt configuration is left as it is.
# Needs dpkg-dev, autoconf, automake, libtool and g++-mingw-w64-i686-posix (scripts/install-deps.sh).
# Usage: scripts/build-libsodium-mingw.sh [PREFIX]
set -euo pipefail
prefix=${1:-/usr/local/i686-w64-mingw32}
stamp="$prefix/lib/libsodium.source"
if [ -f "$prefix/lib/libsodium.a" ] && [ -f "$stamp" ]; then
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/src"

# deb-src lines for every deb line of the machine's sources, one-line and deb822 forms alike.
{
  for list in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$list" ] || continue
    sed -n -E 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$list"
  done
  for sources in /etc/apt/sources.list.d/*.sources; do
    [ -f "$sources" ] || continue
    awk '
      function flush() {
        if (types ~ /(^| )deb( |$)/ && uris != "" && enabled != "no")
          print "Types: deb-src\nURIs: " uris "\nSuites: " suites "\nComponents: " components "\nSigned-By: " signed "\n"
        types = uris = suites = components = signed = enabled = ""
      }
      /^[[:space:]]*$/ { flush(); next }
      /^Types:/ { sub(/^Types:[[:space:]]*/, ""); types = $0 }
      /^URIs:/ { sub(/^URIs:[[:space:]]*/, ""); uris = $0 }
      /^Suites:/ { sub(/^Suites:[[:space:]]*/, ""); suites = $0 }
      /^Components:/ { sub(/^Components:[[:space:]]*/, ""); components = $0 }
      /^Signed-By:/ { sub(/^Signed-By:[[:space:]]*/, ""); signed = $0 }
      /^Enabled:/ { sub(/^Enabled:[[:space:]]*/, ""); enabled = $0 }
      END { flush() }
    ' "$sources" >>"$work/src.sources"
  done
} >"$work/src.list"
mkdir -p "$work/parts"
[ -s "$work/src.sources" ] && mv "$work/src.sources" "$work/parts/src.sources"
apt_options=(-o "Dir::Etc::sourcelist=$work/src.list" -o "Dir::Etc::sourceparts=$work/parts"
             -o "Dir::State::Lists=$work/lists" -o APT::Get::List-Cleanup=0 -o APT::Sandbox::User=root)
# apt checks the downloaded files against the signed index of the mirror, so the source
# package's own inline signature (whose key this machine may not have) is not needed.
log="$work/build.log"
build() {
  apt-get "${apt_options[@]}" update -qq || return 1
  (cd "$work/src" && apt-get "${apt_options[@]}" source --download-only -qq libsodium) || return 1
  dsc=$(ls "$work"/src/libsodium_*.dsc) || return 1
  dpkg-source -x "$dsc" "$work/src/libsodium" || return 1
  cd "$work/src/libsodium" || return 1
  autoreconf -fi || return 1
  ./configure --host=i686-w64-mingw32 --prefix="$prefix" --disable-shared --enable-static \
    --disable-dependency-tracking CC=i686-w64-mingw32-gcc-posix || return 1
  make -j"$(nproc)" && make install && basename "$dsc" >"$stamp"
}
if ! (build) >"$log" 2>&1; then
  tail -n 30 "$log" >&2
  echo "build-libsodium-mingw: building libsodium for mingw-w64 failed" >&2
  exit 1
fi
