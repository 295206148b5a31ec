#!/usr/bin/env bash
# Installs what the build, the tests, the fuzz targets and the benchmarks need on a fresh
# Debian 12 machine. Does nothing when everything is there; run as root otherwise, or it stops
# with one line naming the packages and the command to run.
set -euo pipefail

need=()
have() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
# libsodium-dev: the tools' signatures (the Windows tools' libsodium is built from Debian's source
# package with autoconf, automake, libtool and dpkg-dev: scripts/build-libsodium-mingw.sh);
# clang-format and git: scripts/check-format.sh; libboost-dev: kdxhost's HTTP (Beast, header-
# only); python3: bench/headline; llvm: llvm-symbolizer, for the sanitizer reports of
# scripts/fuzz.sh; libisal-dev: the benchmarks' CRC-32 comparison.
for pkg in cmake make g++ googletest libbenchmark-dev zlib1g-dev libisal-dev g++-mingw-w64-i686-posix \
           binutils-mingw-w64-i686 wine wine32:i386 nlohmann-json3-dev libcli11-dev libboost-dev pkg-config \
           clang-14 libclang-rt-14-dev llvm clang-format python3 git \
           libsodium-dev autoconf automake libtool dpkg-dev; do
  have "$pkg" || need+=("$pkg")
done
sodium_mingw=/usr/local/i686-w64-mingw32/lib/libsodium.a
if [ ${#need[@]} -eq 0 ] && [ -f "$sodium_mingw" ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  [ -f "$sodium_mingw" ] || need+=("(libsodium built for mingw-w64)")
  echo "install-deps: missing ${need[*]}; run as root: sudo bash scripts/install-deps.sh" >&2
  exit 1
fi
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
if [ ${#need[@]} -gt 0 ]; then
  apt-get install -y -qq --no-install-recommends "${need[@]}"
fi
bash "$(dirname "$0")/build-libsodium-mingw.sh"
