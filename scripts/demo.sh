#!/usr/bin/env bash
# The library at work, as a short story: a host installs it beside a small store, asks for the
# data version, the update request and the file lists of its clients, then builds a chain of
# four updates (one of them written by kdxpack diff from two stores) and one damaged update
# that is refused. Then the store serves as a mirror over HTTP on a loopback port: a client one
# update behind and one far behind catch up from it, and a download from a damaged mirror is
# refused.
#   scripts/demo.sh [FOLDER]    FOLDER: where to work and leave the results (default: a
#                               temporary folder, removed at the end); relative to the
#                               working folder
# With KDXPACK, KDXHOST and KDXLIBRARY set (built programs and the shared library) it uses those
# and builds nothing.
set -euo pipefail

temporary_work=false
if [ $# -ge 1 ]; then
  work=$(mkdir -p "$1" && cd "$1" && pwd)
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/kdx-demo.XXXXXX")
  temporary_work=true
  trap 'rm -rf "$work"' EXIT
fi
cd "$(dirname "$0")/.."
install="$work/install"
received="$work/received"

say() { printf '\n%s\n' "$*"; }
# Output with the scratch folder cut off the paths, indented under the story.
show() { sed -e "s#$install/##g" -e "s#$work/##g" -e 's/^/    /'; }

if [ -n "${KDXPACK:-}" ] && [ -n "${KDXHOST:-}" ] && [ -n "${KDXLIBRARY:-}" ]; then
  say "== Using the library and the two programs already built"
  kdxpack=$KDXPACK
  built_host=$KDXHOST
  built_library=$KDXLIBRARY
else
  say "== Building the library and the two programs (release preset)"
  bash scripts/install-deps.sh demo
  cmake --preset release >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; exit 1; }
  cmake --build --preset release --target kdx30952 kdxhost kdxpack >"$work/build.log" 2>&1 ||
    { tail -40 "$work/build.log"; exit 1; }
  kdxpack="$PWD/out/release/bin/kdxpack"
  built_host="$PWD/out/release/bin/kdxhost"
  built_library="$PWD/out/release/bin/libkdx30952.so"
fi

say "== Installing: the library and the host program side by side, the store in ZT11/ beside them"
rm -rf "$install" "$received"
mkdir -p "$install" "$received"
cp "$built_library" "$built_host" "$install/"
"$kdxpack" init "$install/ZT11" --version 2.6.1205 --base 2.6.1200 --records 2000 | show
kdxhost="$install/kdxhost"   # finds the library in its own folder
"$kdxpack" verify "$install/ZT11" | tail -n 1 | show

old=2.6.1205
# The host's view after each step: version, request, and what an old and a current client need.
state() {
  local version current
  version=$("$kdxhost" version 2>&1 || true)   # the first load tells of the folders it made
  echo "$version" | show
  "$kdxhost" request | grep -E '^(query:|  data version)' | show || true
  current=$(sed -nE 's/^data version: ([0-9]+\.[0-9]+\.[0-9]+)\..*/\1/p' <<<"$version")
  if [ "$current" != "$old" ]; then "$kdxhost" files --client "$old" | show || true; fi
  "$kdxhost" files --client "$current" | show || true
}

say "== The host's first look: a client at the store's version needs nothing"
state
echo "    A client older than the base version 2.6.1200 gets every live file:"
"$kdxhost" files --client 2.6.1199 | head -n 1 | show

# An update is an image (or a bundle of them) and the incoming information record.
prepare() {
  local step=$1 version=$2 name=$3 description=$4
  mkdir -p "$received/$step"
  printf '%s\n' "$description" >"$received/$step/description.txt"
  "$kdxpack" image "$received/$step/description.txt" -o "$received/$step/$name" >/dev/null
  "$kdxpack" record "$received/$step/zt100170.dll" --version "$version" --base 2.6.1200 >/dev/null
}
build_step() {
  local step=$1 name=$2
  "$kdxhost" build "$received/$step/$name" "$received/$step/zt100170.dll" | show || true
}

say "== Update 2.6.1206: a package bringing a new detection family"
prepare 1 2.6.1206 zt100pkg-2.6.1206 "# keys below every existing key in 169 and 168, and a range of two members
bundle 2.6.1206 2.6.1206
  image 169 2.6.1206 2.6.1206
    insert 169 0 0x00000100 0x5EED0001
  end
  image 168 2.6.1206 2.6.1206
    insert 168 0 0x00000100 0x5EED0002
  end
  image group 2.6.1206 2.6.1206
    insert+enclosed 104 0 0x0000A001   # members first: the existing ranges move up
    insert+enclosed 104 1 0x0000A002
    insert 103 0 0x00000100 0 1        # then the range over them, keyed 0x100
  end
end"
echo "    Its description, as a publisher writes it for kdxpack image:"
show <"$received/1/description.txt"
build_step 1 zt100pkg-2.6.1206
echo "    The new range and its members in the live tables:"
"$kdxpack" info "$install/ZT11/zt822013/zt100103.dll" --limit 2 | grep -E '^  (version|records|#)' | show
"$kdxpack" info "$install/ZT11/zt822013/zt100104.dll" --limit 2 | grep -E '^  #' | show
state

say "== Update 2.6.1207: a package with a reference to the new family and a member removed"
prepare 2 2.6.1207 zt100pkg-2.6.1207 "bundle 2.6.1207 2.6.1207
  image 107 2.6.1207 2.6.1207
    append 107 0 0xF0000010 0x00000100 7   # above every key; refers to key 0x100
  end
  image group 2.6.1207 2.6.1207
    delete 104 0                            # the range over 0xA001, 0xA002 keeps 0xA002
  end
end"
build_step 2 zt100pkg-2.6.1207
echo "    The new family's range now holds one member:"
"$kdxpack" info "$install/ZT11/zt822013/zt100103.dll" --limit 1 | grep -E '^  #' | show
state

say "== Update 2.6.1208: the new family withdrawn, the update written by kdxpack diff"
# The publisher holds the release its clients have (a copy of 2.6.1207) and its data without
# the family, which is the store it started from: kdxpack init with the same seed.
publisher="$work/publisher"
rm -rf "$publisher"
mkdir -p "$publisher" "$received/3"
cp -r "$install/ZT11/zt822013" "$publisher/2.6.1207"
"$kdxpack" init "$publisher/2.6.1208" --version 2.6.1208 --base 2.6.1200 --records 2000 >/dev/null
echo "    kdxpack diff finds the records that differ, table by table:"
"$kdxpack" diff "$publisher/2.6.1207" "$publisher/2.6.1208" --from 2.6.1207 --to 2.6.1208 \
  -o "$received/3/zt100pkg-2.6.1208" | show
build_step 3 zt100pkg-2.6.1208
same=0
for table in "$install"/ZT11/zt822013/zt100[0-9]*.dll; do
  name=$(basename "$table")
  [ "$name" = zt100170.dll ] && continue
  if [ "$("$kdxpack" info "$table" | grep '^  #')" = \
       "$("$kdxpack" info "$publisher/2.6.1208/zt822013/$name" | grep '^  #')" ]; then same=$((same + 1)); fi
done
echo "    Live tables whose records equal the publisher's 2.6.1208: $same of 30; the first range again:"
"$kdxpack" info "$install/ZT11/zt822013/zt100103.dll" --limit 1 | grep -E '^  #' | show
state

say "== Update 2.6.1209: one module file's update, for table 131 alone"
prepare 4 2.6.1209 zt100131.dll.2.6.1209 "image 131 2.6.1209 2.6.1209
  append 131 0 0xF0000001
end"
build_step 4 zt100131.dll.2.6.1209
echo "    It is kept in its version folder:"
(cd "$install" && find ZT11/zt822012 -type f) | show
state

say "== Update 2.6.1210 arrives damaged: one byte changed on the way"
prepare 5 2.6.1210 zt100120.dll.2.6.1210 "image 120 2.6.1210 2.6.1210
  append 120 0 0xF0000001
end"
damaged="$received/5/zt100120.dll.2.6.1210"
byte=$(od -An -tu1 -j60 -N1 "$damaged" | tr -d ' ')
printf "\\$(printf '%03o' $((byte ^ 0xFF)))" | dd of="$damaged" bs=1 seek=60 conv=notrunc status=none
"$kdxpack" info "$damaged" | grep WRONG | show || true
echo "    The library refuses it, puts the store back and counts the failed build:"
build_step 5 zt100120.dll.2.6.1210
echo "    kdxpack check runs the same build on a copy of the store and names the check that refused it:"
"$kdxpack" check "$install/ZT11" "$received/5/zt100120.dll.2.6.1210" "$received/5/zt100170.dll" |
  grep -E '^(fn_DFBuild|reason):' | show || true
state

echo "    A client that reports three failed builds of its own is sent every live file:"
"$kdxhost" files --client "$old" --count 3 | head -n 1 | show

# --- The update loop over HTTP: this store as a mirror, other hosts as its clients ---------------
say "== The update loop over HTTP: the store becomes a mirror for other hosts"
near_store="$work/near-store"
rm -rf "$near_store"
cp -r "$install/ZT11" "$near_store"   # a client that has every update but the next one
echo "    The publisher's 2.6.1210 withdraws table 131's record of 2.6.1209 (kdxpack diff), built into the mirror:"
mkdir -p "$received/6"
rm -rf "$publisher/2.6.1209"
cp -r "$install/ZT11/zt822013" "$publisher/2.6.1209"
"$kdxpack" diff "$publisher/2.6.1209" "$publisher/2.6.1208" --from 2.6.1209 --to 2.6.1210 \
  -o "$received/6/zt100pkg-2.6.1210" | head -n 2 | show
build_step 6 zt100pkg-2.6.1210
"$kdxhost" version | show

servers=()
stop_servers() { local pid; for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; done; servers=(); }
trap 'stop_servers; if $temporary_work; then rm -rf "$work"; fi' EXIT
# Starts kdxhost serve for an install folder on a free loopback port; sets port.
serve() {
  local folder=$1 log=$2
  "$folder/kdxhost" serve --listen 127.0.0.1:0 >"$log" 2>&1 &
  servers+=($!)
  port=
  for _ in $(seq 1 100); do
    port=$(sed -nE 's#^serving .* on http://127\.0\.0\.1:([0-9]+)$#\1#p' "$log")
    [ -n "$port" ] && return 0
    sleep 0.1
  done
  echo "kdxhost serve did not start:"; cat "$log"; exit 1
}
# A host with the library, kdxhost and a copy of a store.
client() {
  local folder=$1 store=$2
  rm -rf "$folder"
  mkdir -p "$folder"
  cp "$built_library" "$built_host" "$folder/"
  cp -r "$store" "$folder/ZT11"
}
# The update's output with a long file list cut short.
brief() {
  awk '/^  zt/ { if (++n > 3) { more++; next } }
       { if (more) { printf "  ... and %d more files\n", more; more = 0 } print }'
}

serve "$install" "$work/mirror.log"
mirror="http://127.0.0.1:$port"
echo "    kdxhost serve answers file-list requests and serves the files they name:"
head -n 1 "$work/mirror.log" | show

echo "    A client one update behind (2.6.1209) asks the mirror and gets the one package and the record:"
client "$work/near" "$near_store"
"$work/near/kdxhost" update --server "$mirror" 2>&1 | show || true

echo "    A client far behind (2.6.1205, three failed builds) is sent the whole live store:"
rm -rf "$work/far-store"
"$kdxpack" init "$work/far-store" --version 2.6.1205 --base 2.6.1200 --records 2000 >/dev/null
"$kdxpack" record "$work/far-store/zt822013/zt100170.dll" --version 2.6.1205 --base 2.6.1200 --failed 3 --force >/dev/null
mkdir -p "$work/far-store/zt822012" "$work/far-store/backup" "$work/far-store/zt822015"   # as a host has them
client "$work/far" "$work/far-store"
"$work/far/kdxhost" update --server "$mirror" 2>&1 | brief | show || true
for who in near far; do
  same=0
  for table in "$install"/ZT11/zt822013/zt100[0-9]*.dll; do
    name=$(basename "$table")
    [ "$name" = zt100170.dll ] && continue
    if [ "$("$kdxpack" info "$table" | grep '^  #')" = \
         "$("$kdxpack" info "$work/$who/ZT11/zt822013/$name" | grep '^  #')" ]; then same=$((same + 1)); fi
  done
  echo "    The $who client's tables equal to the mirror's: $same of 30; $("$work/$who/kdxhost" request | grep -E '^  data version' | sed 's/^ *//')"
done

echo "    A second mirror whose disk damaged a table: the list describes the damaged file, so the"
echo "    transfer checks pass. The client is far behind and installs the whole live store; the"
echo "    verification then reads the damaged table, whose payload fails its checksum. A module file"
echo "    that fails its container's tests is reported as DFE_READ_FAILED (a damaged update image, as"
echo "    in 2.6.1210 above, is DFE_BAD_DATA); the build is refused and counted:"
client "$work/bad-mirror" "$install/ZT11"
table="$work/bad-mirror/ZT11/zt822013/zt100120.dll"
byte=$(od -An -tu1 -j60 -N1 "$table" | tr -d ' ')
printf "\\$(printf '%03o' $((byte ^ 0xFF)))" | dd of="$table" bs=1 seek=60 conv=notrunc status=none
serve "$work/bad-mirror" "$work/bad-mirror.log"
client "$work/unlucky" "$work/far-store"
"$work/unlucky/kdxhost" update --server "http://127.0.0.1:$port" 2>&1 | grep -vE '^(asking|  zt)' | show || true
"$work/unlucky/kdxhost" request 2>&1 | grep -E '^  data version' | show
echo "    From the sound mirror the same client then catches up:"
"$work/unlucky/kdxhost" update --server "$mirror" 2>&1 | grep -E '^(fn_DFBuild|data version after)' | show || true
stop_servers
echo "    The mirror answered $(grep -c ' GET /cgi-bin/' "$work/mirror.log") list requests and $(grep -c ' GET /files/' "$work/mirror.log") file downloads."

say "== The store at the end"
"$kdxpack" verify "$install/ZT11" | tail -n 1 | show
"$kdxpack" info "$install/ZT11/zt822013/zt100170.dll" | grep -E 'version|failed' | show

if [ $# -ge 1 ]; then say "Everything is left in $work"; fi
