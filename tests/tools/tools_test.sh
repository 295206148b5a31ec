#!/usr/bin/env bash
# Command-line tests of kdxhost and kdxpack, one group per run:
#   tools_test.sh pack|verify|host|diff|check|errors|demo|http|wine
# The programs come from the environment: KDXHOST, KDXPACK, KDXFIXTURE (plants faults), KDXHTTP
# (a misbehaving HTTP server and a plain client), KDXLIBRARY (the shipped library, for the host,
# diff, demo and http groups) and KDXRUN (an emulator such as wine, empty for native programs).
# Every case works in its own scratch folder. The demo group runs scripts/demo.sh on the built
# programs (native only).
set -uo pipefail

group=${1:?usage: tools_test.sh pack|verify|host|diff|check|errors|demo|http|wine}
repo=$(cd "$(dirname "$0")/../.." && pwd)
run_prefix=()
if [ -n "${KDXRUN:-}" ]; then read -r -a run_prefix <<<"$KDXRUN"; fi
under_wine=false
case "${run_prefix[0]:-}" in *wine*) under_wine=true ;; esac

scratch=$(mktemp -d "${TMPDIR:-/tmp}/kdx-tools-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# shellcheck source=../support/expect.sh
source "$repo/tests/support/expect.sh"

# --- helpers -----------------------------------------------------------------------------

# A path as the programs under test see it.
native() {
  if $under_wine; then winepath -w "$1" 2>/dev/null; else printf '%s\n' "$1"; fi
}

# A refusal: exit code 2, nothing on standard output, exactly one line on stderr that starts
# with the program's name and holds the given text.
expect_refusal() {
  local program=$1 text=$2
  if [ "$rc" != 2 ]; then fail "exit code $rc, expected 2" "$out${err:+$'\n'stderr: $err}"; return; fi
  if [ -n "$out" ]; then fail "output on a refusal" "$out"; return; fi
  if [ "$(printf '%s\n' "$err" | wc -l)" != 1 ] || [ -z "$err" ]; then
    fail "stderr is not one line" "$err"; return
  fi
  case "$err" in
    "$program: "*"$text"*) pass ;;
    *) fail "stderr lacks '$program: ...$text...'" "$err" ;;
  esac
}
expect_file() {
  if [ -f "$1" ]; then pass; else fail "no file $1" "$(ls -R "$(dirname "$1")" 2>&1 | head -20)"; fi
}

pack() { run "$KDXPACK" "$@"; }
host() { run "$KDXHOST" "$@"; }
fixture() {
  run "$KDXFIXTURE" "$@"
  if [ "$rc" != 0 ]; then fail "fixture $* failed" "$err"; fi
}

# A store folder made by kdxpack init (store at 2.6.1205, base 2.6.1200).
make_store() {
  local folder=$1 records=${2:-300}
  pack init "$(native "$folder")" --version 2.6.1205 --base 2.6.1200 --records "$records"
  if [ "$rc" != 0 ]; then fail "kdxpack init failed" "$out$err"; fi
}

# --- kdxpack: stores, images, bundles, descriptions --------------------------------------

pack_tests() {
  local s=$scratch/pack
  mkdir -p "$s"

  begin "init makes a store that verifies, with its record"
  make_store "$s/a" 300
  pack verify "$(native "$s/a")"
  expect_rc 0
  expect_line "verification: sound"
  pack info "$(native "$s/a/zt822013/zt100170.dll")"
  expect_rc 0
  expect_line "  current version  2.6.1205.000000"
  expect_line "  base version     2.6.1200.000000"
  expect_line "  failed builds    0"
  expect_match '^  checksum         0x[0-9A-F]{8} \(right\)$'
  expect_line "  the library reads it: 0 (success)"
  for table in 101 103 107 120 139 159 168 169; do
    pack info "$(native "$s/a/zt822013/zt100$table.dll")" --limit 0
    expect_line "  records          300"
    expect_line "  version          2.6.1205.000000"
    expect_line "  the library reads it: 0 (success)"
  done

  begin "every range of init's range tables lies inside its member table"
  for pair in "103 104" "105 106"; do
    set -- $pair
    pack info "$(native "$s/a/zt822013/zt100$1.dll")"
    local end
    end=$(sed -nE 's/^  #[0-9]+ key=0x[0-9A-F]+ first=([0-9]+) last=([0-9]+).*/\2/p' <<<"$out" | sort -n | tail -1)
    pack info "$(native "$s/a/zt822013/zt100$2.dll")" --limit 0
    expect_line "  records          $((end + 1))"
  done

  begin "the same seed makes the same records; the key of each file is new"
  make_store "$s/b" 300
  local t
  for t in 103 169; do
    pack info "$(native "$s/a/zt822013/zt100$t.dll")"
    local first_out=$out
    pack info "$(native "$s/b/zt822013/zt100$t.dll")"
    if [ "$(grep '^  #' <<<"$first_out")" = "$(grep '^  #' <<<"$out")" ]; then pass; else fail "records differ for table $t"; fi
    if [ "$(grep '^  key ' <<<"$first_out")" != "$(grep '^  key ' <<<"$out")" ]; then pass; else fail "both files of table $t have the same key"; fi
  done

  begin "a store of empty tables verifies"
  make_store "$s/empty" 0
  pack verify "$(native "$s/empty")"
  expect_rc 0
  expect_line "verification: sound"

  begin "an image description reads back record by record"
  cat >"$s/ops.txt" <<'EOF'
# one record of each operation, the flags and a raw operation word
image group 2.6.1206 2.6.1206
  insert+join 104 7 0x00000005 key=0x2A
  insert+enclosed 106 0 9
  delete 104 3
  replace 103 2 0x00001234 10 12
  append 101 0 0xF0000000 0xDEADBEEF
  0x0003 101 1 1          # an invalid code, written as given
end
EOF
  pack image "$(native "$s/ops.txt")" -o "$(native "$s/ops.img")"
  expect_rc 0
  pack info "$(native "$s/ops.img")"
  expect_rc 0
  expect_line "$(native "$s/ops.img"): update image for the linked group (101, 103, 104, 105, 106)"
  expect_line "  kind word        0x00B4"
  expect_line "  first version    2.6.1206.000000"
  expect_match '^  record 0: insert\+join table 104 index 7, length 4, key byte 0x2A, CRC-16 0x[0-9A-F]{4} \(right\)$'
  expect_line "    value=0x00000005"
  expect_match '^  record 1: insert\+enclosed table 106 index 0, length 4, '
  expect_line "    value=0x00000009"
  expect_match '^  record 2: delete table 104 index 3, length 4, '
  expect_match '^  record 3: replace table 103 index 2, length 12, '
  expect_line "    key=0x00001234 first=10 last=12 (3 members)"
  expect_match '^  record 4: append table 101 index 0, length 8, '
  expect_line "    key=0xF0000000 data=0xDEADBEEF"
  expect_match '^  record 5: op 0x0003 \(invalid\) table 101 index 1, length 8, '
  expect_line "  6 records"
  expect_match '^  payload length   112 bytes \(right\)$'   # 3 x (12 + 4) + (12 + 12) + 2 x (12 + 8)

  begin "bundle nests images with their second versions; default versions span them"
  printf 'image 120 2.6.1206 2.6.1206\n  append 120 0 0xF0000001\nend\n' >"$s/i120.txt"
  printf 'image 131 2.6.1207 2.6.1208\n  append 131 0 0xF0000002\nend\n' >"$s/i131.txt"
  pack image "$(native "$s/i120.txt")" -o "$(native "$s/i120.img")"
  pack image "$(native "$s/i131.txt")" -o "$(native "$s/i131.img")"
  pack bundle -o "$(native "$s/b.img")" "$(native "$s/i120.img")" "$(native "$s/i131.img")"
  expect_rc 0
  pack info "$(native "$s/b.img")"
  expect_rc 0
  expect_line "$(native "$s/b.img"): bundle of 2 images"
  expect_line "  first version    2.6.1206.000000"
  expect_line "  second version   2.6.1208.000000"
  expect_line "  kind word        0x8002"
  expect_line "  entry 0: version 2.6.1206.000000, offset 56, size 64: update image for table 120"
  expect_line "  entry 1: version 2.6.1208.000000, offset 120, size 64: update image for table 131"
  expect_line "      key=0xF0000002"
  pack bundle -o "$(native "$s/b2.img")" --first 2.6.1200 --second 2.6.1210 "$(native "$s/i120.img")"
  pack info "$(native "$s/b2.img")"
  expect_line "  first version    2.6.1200.000000"
  expect_line "  second version   2.6.1210.000000"

  begin "info reports a bundle whose entries share one image as a fault and reads none of them"
  fixture bundle-bomb "$(native "$s/i120.img")" 30 3 "$(native "$s/bomb.img")"
  pack info "$(native "$s/bomb.img")"
  expect_rc 1
  expect_line "  entry 1: offset 84, size $(( $(wc -c <"$s/bomb.img") - 48 - 84 )): WRONG, not after the entry table and the image before it; the bundle is refused and its images are not read"
  if [ "$(printf '%s\n' "$out" | wc -l)" -lt 20 ]; then pass; else fail "info descended into the bundle" "$out"; fi

  begin "bundle refuses an image that holds such a bundle"
  pack bundle -o "$(native "$s/o.img")" "$(native "$s/i120.img")" "$(native "$s/bomb.img")"
  expect_refusal kdxpack "must not hold bundles whose images overlap"
  if [ -e "$s/o.img" ]; then fail "a refused bundle was written"; fi

  begin "a bundle described in text equals one made from its images"
  printf 'bundle 2.6.1206 2.6.1208\n' >"$s/b.txt"
  sed 's/^/  /' "$s/i120.txt" "$s/i131.txt" >>"$s/b.txt"
  printf 'end\n' >>"$s/b.txt"
  pack image "$(native "$s/b.txt")" -o "$(native "$s/b-text.img")"
  if cmp -s "$s/b.img" "$s/b-text.img"; then pass; else fail "the two bundles differ"; fi

  begin "info finds damaged checksums"
  cp "$s/i120.img" "$s/i120-bad.img"
  fixture flip "$(native "$s/i120-bad.img")" 60   # the first byte of the record's payload
  pack info "$(native "$s/i120-bad.img")"
  expect_rc 1
  expect_match '^  payload CRC-32   0x[0-9A-F]{8} \(WRONG: the payload gives 0x[0-9A-F]{8}\)$'
  expect_match '^  record 0: append table 120 index 0, length 4, key byte 0x[0-9A-F]{2}, CRC-16 0x[0-9A-F]{4} \(WRONG: the payload gives 0x[0-9A-F]{4}\)$'
  expect_match "^  the library reads it: DFE_BAD_DATA \\(0xE0000E06\\): the CRC-32 of an update image's payload does not match \\(offset 44, "
  cp "$s/a/zt822013/zt100120.dll" "$s/zt100120.dll"
  fixture flip "$(native "$s/zt100120.dll")" 40
  pack info "$(native "$s/zt100120.dll")" --limit 0
  expect_rc 1
  expect_match '^  payload CRC-32   0x[0-9A-F]{8} \(WRONG: the stored bytes give 0x[0-9A-F]{8}\)$'
  expect_match "^  the library reads it: DFE_READ_FAILED \\(0xE0000E04\\): the CRC-32 of a module file's payload does not match \\(offset 20, "
  cp "$s/a/zt822013/zt100170.dll" "$s/zt100170.dll"
  fixture flip "$(native "$s/zt100170.dll")" 20
  pack info "$(native "$s/zt100170.dll")"
  expect_rc 1
  expect_match '^  checksum         0x[0-9A-F]{8} \(WRONG: the words sum to 0x[0-9A-F]{8}\)$'
  expect_line "  the library reads it: DFE_BAD_DATA (0xE0000E06)"

  begin "info reads the older 40-byte record, by its name or by its checksum"
  le32() { printf '\\x%02x\\x%02x\\x%02x\\x%02x' $(($1 & 255)) $(($1 >> 8 & 255)) $(($1 >> 16 & 255)) $(($1 >> 24 & 255)); }
  mkdir -p "$s/legacy"
  # checksum, current version 1.2.3.4, base version 1.2.0.0, failed builds 5: the nine words sum to 18
  printf "$(le32 18)$(le32 1)$(le32 2)$(le32 3)$(le32 4)$(le32 1)$(le32 2)$(le32 0)$(le32 0)$(le32 5)" >"$s/legacy/zt100170.dll"
  cp "$s/legacy/zt100170.dll" "$s/legacy/old-record.bin"
  for f in zt100170.dll old-record.bin; do
    pack info "$(native "$s/legacy/$f")"
    expect_rc 0
    expect_line "$(native "$s/legacy/$f"): store information record, 40 bytes (the older 40-byte form)"
    expect_line "  checksum         0x00000012 (right)"
    expect_line "  current version  1.2.3.000004"
    expect_line "  failed builds    5"
  done
  expect_line "  the library reads it: 0 (success)"

  begin "info of a module file whose length field disagrees with its size"
  cp "$s/a/zt822013/zt100120.dll" "$s/legacy/zt100120.dll"
  printf 'x' >>"$s/legacy/zt100120.dll"
  pack info "$(native "$s/legacy/zt100120.dll")" --limit 0
  expect_rc 1
  expect_line "  payload length   1200 bytes (WRONG: the file holds 1201 bytes after its header)"
  expect_line "  the library reads it: DFE_READ_FAILED (0xE0000E04): a module file's payload length is not the file's size less 28 (offset 16, 1200 where 1201 fit)"

  begin "image --force writes what the build would refuse; a binary file is no description"
  printf 'image 131 2.6.1 2.7.1\n  append 120 0 1\nend\n' >"$s/forced.txt"
  pack image "$(native "$s/forced.txt")" -o "$(native "$s/forced.img")" --force
  expect_rc 0
  pack info "$(native "$s/forced.img")"
  expect_line "  second version   2.7.1.000000"
  expect_match '^  record 0: append table 120 index 0, '
  pack image "$(native "$s/forced.img")" -o "$(native "$s/binary.img")"
  expect_refusal kdxpack "forced.img is not a text description: it holds the byte 0x"
  if [ -e "$s/binary.img" ]; then fail "an image was written from a binary file"; else pass; fi

  begin "bundle: counts in words, versions the build would refuse"
  pack bundle -o "$(native "$s/one.img")" "$(native "$s/i120.img")"
  expect_rc 0
  expect_match "^wrote .*one.img: bundle of 1 image, [0-9]+ bytes, "
  pack info "$(native "$s/one.img")"
  expect_line "$(native "$s/one.img"): bundle of 1 image"
  pack bundle -o "$(native "$s/late.img")" --first 2.6.1210 --second 2.6.1208 "$(native "$s/i120.img")"
  expect_refusal kdxpack "the bundle's versions 2.6.1210.000000 and 2.6.1208.000000: the first is newer than the second (--force writes it anyway)"
  pack bundle -o "$(native "$s/late.img")" --first 2.6.1206 --second 2.7.1 "$(native "$s/i120.img")"
  expect_refusal kdxpack "their minor fields differ (6 and 7)"
  if [ -e "$s/late.img" ]; then fail "a refused bundle was written"; else pass; fi
  pack bundle -o "$(native "$s/late.img")" --first 2.6.1210 --second 2.6.1208 --force "$(native "$s/i120.img")"
  expect_rc 0

  begin "init refuses to write over a store, or a base newer than the version, without --force"
  cp -r "$s/a" "$s/over"
  pack init "$(native "$s/over")" --version 2.6.1300 --base 2.6.1200 --records 5
  expect_refusal kdxpack "already holds a store in zt822013/ (--force writes over it)"
  pack info "$(native "$s/over/zt822013/zt100170.dll")"
  expect_line "  current version  2.6.1205.000000"
  pack init "$(native "$s/over")" --version 2.6.1300 --base 2.6.1200 --records 5 --force
  expect_rc 0
  pack info "$(native "$s/over/zt822013/zt100120.dll")" --limit 0
  expect_line "  records          5"
  pack init "$(native "$s/c")" --version 2.6.1200 --base 2.6.1205
  expect_refusal kdxpack "--base 2.6.1205 is newer than --version 2.6.1200 (--force makes the store anyway)"
  if [ -e "$s/c" ]; then fail "a refused init made its folder"; else pass; fi

  begin "record writes an information record"
  pack record "$(native "$s/in/zt100170.dll")" --version 3.1.7.42 --base 3.1.0 --failed 2
  expect_refusal kdxpack "cannot write $(native "$s/in/zt100170.dll"): its folder $(native "$s/in") does not exist"
  mkdir -p "$s/in"
  pack record "$(native "$s/in/zt100170.dll")" --version 3.1.7.42 --base 3.1.0 --failed 2
  expect_rc 0
  pack info "$(native "$s/in/zt100170.dll")"
  expect_rc 0
  expect_line "  current version  3.1.7.000042"
  expect_line "  base version     3.1.0.000000"
  expect_line "  failed builds    2"

  begin "faults in a description name their line"
  local cases=(
    "image 107 2.6.1 2.6.1|frob 107 0 1|end|:2: unknown operation 'frob'"
    "image 107 2.6.1 2.6.1|insert+late 107 0 1|end|:2: unknown flag '+late'"
    "image 107 2.6.1 2.6.1|append 102 0 1|end|:2: table 102 does not exist"
    "image 107 2.6.1 2.6.1|append 107 0 1 2 3 4|end|:2: table 107 has records of 12 bytes, that is at most 3 words"
    "image 104 2.6.1 2.6.1|append 104 0 1 2|end|:2: table 104 has records of 4 bytes, that is at most 1 word"
    "image 107 2.6.1 2.7.1|append 107 0 1|end|:1: versions 2.6.1.000000 and 2.7.1.000000: their minor fields differ (6 and 7), which the build refuses (--force writes it anyway)"
    "image 107 2.7.1 2.7.1|append 107 0 1|end|:1: versions 2.7.1.000000 and 2.7.1.000000: their minor field 7 is above 6"
    "image 107 2.6.2 2.6.1|append 107 0 1|end|:1: versions 2.6.2.000000 and 2.6.1.000000: the first is newer than the second"
    "bundle 2.6.2 2.6.1|image 107 2.6.1 2.6.1|append 107 0 1|end|end|:1: versions 2.6.2.000000 and 2.6.1.000000: the first is newer"
    "bundle 2.6.1 2.6.1|image 107 2.6.1 2.6.2.0|append 107 0 1|end|image 131 2.6.1 2.6.1|append 120 0 1|end|end|:6: a record of table 120 in the image for table 131: the build changes only the image's own tables"
    "image group 2.6.1 2.6.1|append 107 0 1|end|:2: a record of table 107 in the image for the linked group"
    "image 107 2.6.1 2.6.1|append 107|end|:2: a record line is: OPERATION TABLE INDEX"
    "image 107 2.6.1 2.6.1|append 107 x|end|:2: index 'x' is not a number"
    "image 107 2.6.1 2.6.1|append 107 0 0x1G|end|:2: word '0x1G' is not a number"
    "image 107 2.6.1 2.6.1|append 107 0 key=256|end|:2: key 256 does not fit a byte"
    "image 107 2.6 2.6.1|end|:1: '2.6' is not a version"
    "image 102 2.6.1 2.6.1|end|:1: target 102 is neither a table nor the group"
    "image 107 2.6.1 2.6.1|append 107 0 1|:1: this image has no 'end'"
    "image 107 2.6.1 2.6.1|end|:1: an image needs at least one record"
    "append 107 0 1|:1: expected 'image' or 'bundle', not 'append'"
    "bundle 2.6.1 2.6.1|end|:1: a bundle needs at least one image"
    "bundle 2.6.1 2.6.1|append 107 0 1|end|:2: a bundle holds images and bundles, not 'append'"
    "image 107 2.6.1 2.6.1|append 107 0 1|end|end|:4: 'end' after the end of the image"
    "# nothing but a comment|:0: the description holds no image"
  )
  local c text expected
  for c in "${cases[@]}"; do
    expected=${c##*|}
    text=${c%|*}
    tr '|' '\n' <<<"$text" >"$s/bad.txt"
    pack image "$(native "$s/bad.txt")" -o "$(native "$s/bad.img")"
    expect_refusal kdxpack "bad.txt$expected"
    if [ -e "$s/bad.img" ]; then fail "an image was written for: $text"; rm -f "$s/bad.img"; fi
  done

  begin "keygen writes a key pair, the secret half for its owner alone, and replaces no name by writing through it"
  mkdir -p "$s/keys"
  pack keygen --secret "$(native "$s/keys/pub.secret")" --public "$(native "$s/keys/pub.public")"
  expect_rc 0
  expect_file "$s/keys/pub.secret"
  if [ "$(head -n 1 "$s/keys/pub.public")" = "kdx30952 publisher public key" ]; then pass; else
    fail "the public key file's first line" "$(cat "$s/keys/pub.public")"; fi
  if ! $under_wine; then
    if [ "$(stat -c %a "$s/keys/pub.secret")" = 600 ]; then pass; else
      fail "the secret key file's mode is $(stat -c %a "$s/keys/pub.secret")"; fi
  fi
  if [ -n "$(find "$s/keys/pub.secret" -perm /o=rwx)" ]; then fail "other users may open the secret key"; else pass; fi
  local first
  first=$(cat "$s/keys/pub.secret")
  pack keygen --secret "$(native "$s/keys/pub.secret")" --public "$(native "$s/keys/other.public")"
  expect_refusal kdxpack "exists (--force replaces it)"
  if [ "$(cat "$s/keys/pub.secret")" = "$first" ]; then pass; else fail "a refused keygen changed the secret key"; fi
  if [ -e "$s/keys/other.public" ]; then fail "a refused keygen wrote the public key"; else pass; fi
  echo outside >"$s/outside"
  ln -s "$s/outside" "$s/keys/planted.secret"
  pack keygen --secret "$(native "$s/keys/planted.secret")" --public "$(native "$s/keys/planted.public")" --force
  expect_rc 0
  if [ "$(cat "$s/outside")" = outside ] && [ ! -L "$s/keys/planted.secret" ]; then pass; else
    fail "keygen wrote through a planted link"; fi

  begin "every command refuses to write over an existing output, unless --force"
  mkdir -p "$s/outs"
  printf 'image 107 2.6.1206 2.6.1206\n  append 107 0 0xF0000001\nend\n' >"$s/outs/one.txt"
  local o=$s/outs
  # command (with FILE for the output)|the output
  local writers=(
    "image $(native "$o/one.txt") -o FILE|$o/zt100107.dll.2.6.1206"
    "bundle -o FILE $(native "$o/zt100107.dll.2.6.1206")|$o/zt100pkg-2.6.1206"
    "record FILE --version 2.6.1206 --base 2.6.1200|$o/zt100170.dll"
    "diff $(native "$s/a") $(native "$s/a") --from 2.6.1205 --to 2.6.1206 -o FILE --record $(native "$o/rec/zt100170.dll")|$o/zt100101.dll.2.6.1206"
  )
  mkdir -p "$o/rec"
  local w command file words
  for w in "${writers[@]}"; do
    command=${w%|*}
    file=${w##*|}
    read -r -a words <<<"${command/FILE/$(native "$file")}"
    printf 'kept\n' >"$file"
    pack "${words[@]}"
    expect_refusal kdxpack "$(native "$file") exists (--force writes over it)"
    if [ "$(cat "$file")" = kept ]; then pass; else fail "a refused ${words[0]} wrote over $file"; fi
    pack "${words[@]}" --force
    expect_rc 0
    if [ "$(cat "$file")" != kept ]; then pass; else fail "${words[0]} --force left $file as it was"; fi
  done
  # The diff's record is an output too.
  rm -f "$o/zt100101.dll.2.6.1206"
  pack diff "$(native "$s/a")" "$(native "$s/a")" --from 2.6.1205 --to 2.6.1206 -o "$(native "$o/zt100101.dll.2.6.1206")" --record "$(native "$o/rec/zt100170.dll")"
  expect_refusal kdxpack "$(native "$o/rec/zt100170.dll") exists (--force writes over it)"
  if [ -e "$o/zt100101.dll.2.6.1206" ]; then fail "a refused diff wrote its update"; else pass; fi
}

# --- kdxpack verify: each planted fault named ---------------------------------------------

verify_tests() {
  local s=$scratch/verify
  mkdir -p "$s"
  make_store "$s/base" 200
  # Table 103's sort keys are keys of 169 and 168; record 0 of 169 is the lowest of them.
  pack info "$(native "$s/base/zt822013/zt100169.dll")" --limit 2
  local key0 key1
  key0=$(sed -nE 's/^  #0 key=(0x[0-9A-F]+).*/\1/p' <<<"$out")
  key1=$(sed -nE 's/^  #1 key=(0x[0-9A-F]+).*/\1/p' <<<"$out")

  # Each case: a description, then fixture set-word calls (file record word value), then the
  # reason the library's verification must print and its verdict.
  local order="a record's key is not above the key of the record before it"
  local members="a member inside a range is not above the member before it"
  local outside="a range is neither empty nor inside its member table"
  local unresolved="a referring value is not a key of both 169 and 168"
  local cases=(
    "a key lowered below its neighbour|120 5 0 0x00010000;120 4 0 0x00010000|$order (table 120, record 4, 0x00010000 after |DFE_BAD_DATA"
    "a key below its neighbour in a 64-byte table|168 1 0 0x00000001|$order (table 168, record 1, 0x00000001 after $key0)|DFE_BAD_DATA"
    "members out of order inside a range|103 0 1 0;103 0 2 1;104 0 0 0x00000009;104 1 0 0x00000007|$members (table 104, record 1, 0x00000007 after 0x00000009)|DFE_BAD_DATA"
    "a range reaching past its member table|105 3 2 0x00FFFFFF|$outside (table 105, record 3, first |DFE_BAD_DATA"
    "a reference that is a key of neither table|107 3 1 0x00000042|$unresolved (table 107, record 3, value 0x00000042)|DFE_BAD_DATA"
    "a sort key missing from 169 only|169 0 0 0x00000001|$unresolved (table 103, record 0, value $key0)|DFE_BAD_DATA"
    "a reference of 159 that is a key of neither table|159 2 1 0x00000042|$unresolved (table 159, record 2, value 0x00000042)|DFE_BAD_DATA"
  )
  local c label edits expected verdict edit i=0
  for c in "${cases[@]}"; do
    IFS='|' read -r label edits expected verdict <<<"$c"
    begin "verify names $label"
    i=$((i + 1))
    cp -r "$s/base" "$s/case$i"
    IFS=';' read -r -a edit_list <<<"$edits"
    for edit in "${edit_list[@]}"; do
      set -- $edit
      fixture set-word "$(native "$s/case$i/zt822013/zt100$1.dll")" "$2" "$3" "$4"
    done
    pack verify "$(native "$s/case$i")"
    expect_match "^fault: $(sed 's/[][().*+?^$|\\]/\\&/g' <<<"$expected")"
    expect_rc 1
    expect_line "verification: $verdict (0xE0000E06)"
  done

  begin "verify passes a 159 record that refers to nothing"
  cp -r "$s/base" "$s/none"
  fixture set-word "$(native "$s/none/zt822013/zt100159.dll")" 4 1 0xFFFFFFFF
  pack verify "$(native "$s/none")"
  expect_rc 0
  expect_line "verification: sound"
  expect_no_match '^fault:'

  begin "verify names the first unreadable module file in slot order"
  cp -r "$s/base" "$s/read"
  rm "$s/read/zt822013/zt100139.dll"
  fixture flip "$(native "$s/read/zt822013/zt100111.dll")" 30
  pack verify "$(native "$s/read/zt822013")"   # the live folder itself is accepted too
  expect_rc 1
  expect_match "^fault: the CRC-32 of a module file's payload does not match \\(table 111, offset 20, "
  expect_line "verification: DFE_READ_FAILED (0xE0000E04)"
  rm "$s/read/zt822013/zt100111.dll"
  cp "$s/base/zt822013/zt100111.dll" "$s/read/zt822013/"
  pack verify "$(native "$s/read")"
  expect_rc 1
  expect_line "fault: a file cannot be opened or read (table 139)"

  begin "verify refuses a file and a folder that holds no store, in one line"
  pack verify "$(native "$s/base/zt822013/zt100101.dll")"
  expect_refusal kdxpack "zt100101.dll is a file, not a store folder (kdxpack info describes a file)"
  mkdir -p "$s/nostore/other"
  printf 'x' >"$s/nostore/notes.txt"
  pack verify "$(native "$s/nostore")"
  expect_refusal kdxpack "nostore holds no store: neither a zt822013 folder nor any of the thirty module files"

  begin "verify names the first of several faults in a table"
  cp -r "$s/base" "$s/many"
  for i in 1 2 3 4 5; do fixture set-word "$(native "$s/many/zt822013/zt100101.dll")" $((i * 2)) 0 0; done
  pack verify "$(native "$s/many")"
  expect_rc 1
  expect_match "^fault: $order \\(table 101, record 2, 0x00000000 after "
  expect_line "verification: DFE_BAD_DATA (0xE0000E06)"
}

# --- kdxhost: the library's answers through its exports -----------------------------------

host_tests() {
  local s=$scratch/host inst=$scratch/host/inst
  mkdir -p "$inst" "$s/recv1" "$s/recv2" "$s/recv3"
  cp "$KDXLIBRARY" "$inst/"
  make_store "$inst/ZT11" 300
  local dir
  dir=$(native "$inst")
  local record_path
  record_path=$(native "$inst/ZT11/zt822013/zt100170.dll")

  begin "version and request of a sound store"
  host --dir "$dir" version
  expect_rc 0
  expect_line "data version: 2.6.1205.000000"
  host request --dir "$dir"
  expect_rc 0
  expect_line "request kind: 2"
  expect_match '^url: .+/cgi-bin/zt911022$'
  expect_line "query: zt400001=0&zt400002=2.6.1205.000000&zt400003=0"
  expect_line "  data version 2.6.1205.000000, failed builds 0"
  host --json --dir "$dir" request
  expect_rc 0
  expect_line '  "failedBuildCount": 0,'
  expect_line '  "usable": true'

  begin "file lists by client version"
  host --dir "$dir" files --client 2.6.1205.77
  expect_rc 0   # up to date: no fault
  expect_line "files for a client at 2.6.1205.77 (failed builds 0, every module): none, the client is up to date (DFE_SAME_VERSION (0xE0000E11))"
  host --dir "$dir" files --client 2.7.0
  expect_rc 1
  expect_match ': DFE_BAD_DATA \(0xE0000E06\)$'
  host --dir "$dir" files --client 2.6
  expect_rc 1
  expect_match ': DFE_BAD_REQUEST \(0xE0000801\)$'
  host --dir "$dir" files --client 2.6.1100
  expect_rc 0
  expect_match ': 31 files$'   # thirty module files and the record: the full list
  expect_line "  $record_path"
  host --json --dir "$dir" files --client 2.6.1100 --module 0x1406
  expect_rc 0
  expect_line '  "moduleCode": 5126,'
  expect_line '    "name": "success",'
  expect_line '  "moduleTable": 131,'
  local by_code=$out
  host --json --dir "$dir" files --client 2.6.1100 --module 131   # the table's number selects its code
  expect_rc 0
  if [ "$out" = "$by_code" ]; then pass; else fail "--module 131 and --module 0x1406 differ" "$out"; fi
  host --dir "$dir" files --client 2.6.1100 --module 131
  expect_match '^files for a client at 2\.6\.1100 \(failed builds 0, module code 0x1406 \(table 131\)\): 12 files$'
  expect_no_match 'zt100120'
  for m in 101 150 0x1234; do   # a table without a code, no table, no code
    host --dir "$dir" files --client 2.6.1100 --module "$m"
    expect_refusal kdxhost "--module $m is neither a module code nor a table that has one"
  done

  begin "round trip: kdxpack image, kdxhost build, kdxpack info"
  cat >"$s/u1206.txt" <<'EOF'
# a new family keyed below every existing key: keys in 169 and 168, a range of two members
bundle 2.6.1206 2.6.1206
  image 169 2.6.1206 2.6.1206
    insert 169 0 0x00000100 0x11111111
  end
  image 168 2.6.1206 2.6.1206
    insert 168 0 0x00000100 0x22222222
  end
  image group 2.6.1206 2.6.1206
    insert+enclosed 104 0 0x0000A001
    insert+enclosed 104 1 0x0000A002
    insert 103 0 0x00000100 0 1
  end
end
EOF
  pack image "$(native "$s/u1206.txt")" -o "$(native "$s/recv1/zt100pkg-2.6.1206")"
  pack record "$(native "$s/recv1/zt100170.dll")" --version 2.6.1206 --base 2.6.1200
  pack info "$(native "$inst/ZT11/zt822013/zt100103.dll")" --limit 1
  local old_first
  old_first=$(sed -nE 's/^  #0 key=0x[0-9A-F]+ first=([0-9]+) .*/\1/p' <<<"$out")
  pack info "$(native "$inst/ZT11/zt822013/zt100104.dll")" --limit 0
  local old_members
  old_members=$(sed -nE 's/^  records +([0-9]+)$/\1/p' <<<"$out")
  host --dir "$dir" build "$(native "$s/recv1/zt100pkg-2.6.1206")" "$(native "$s/recv1/zt100170.dll")"
  expect_rc 0
  expect_line "fn_DFBuild with 2 files: 0 (success)"
  pack info "$(native "$inst/ZT11/zt822013/zt100103.dll")" --limit 2
  expect_line "  version          2.6.1206.000000"
  expect_line "  records          301"
  expect_line "  #0 key=0x00000100 first=0 last=1 (2 members)"
  expect_match "^  #1 key=0x[0-9A-F]{8} first=$((old_first + 2)) "
  pack info "$(native "$inst/ZT11/zt822013/zt100104.dll")" --limit 2
  expect_line "  records          $((old_members + 2))"
  expect_line "  #0 value=0x0000A001"
  expect_line "  #1 value=0x0000A002"
  pack info "$(native "$inst/ZT11/zt822013/zt100169.dll")" --limit 1
  expect_line "  #0 key=0x00000100 data=0x11111111 and 14 zero words"
  pack verify "$(native "$inst/ZT11")"
  expect_rc 0
  expect_file "$inst/ZT11/zt822015/zt100pkg-2.6.1206"
  host --dir "$dir" version
  expect_line "data version: 2.6.1206.000000"
  host --dir "$dir" files --client 2.6.1205
  expect_rc 0
  expect_match ': 2 files$'
  expect_line "  $(native "$inst/ZT11/zt822015/zt100pkg-2.6.1206")"
  expect_line "  $record_path"

  begin "a single-module update is filed under its version"
  printf 'image 131 2.6.1207 2.6.1207\n  append 131 0 0xF0000001\nend\n' >"$s/u1207.txt"
  pack image "$(native "$s/u1207.txt")" -o "$(native "$s/recv2/zt100131.dll.2.6.1207")"
  pack record "$(native "$s/recv2/zt100170.dll")" --version 2.6.1207 --base 2.6.1200
  host --dir "$dir" build "$(native "$s/recv2/zt100131.dll.2.6.1207")" "$(native "$s/recv2/zt100170.dll")"
  expect_rc 0
  pack info "$(native "$inst/ZT11/zt822013/zt100131.dll")"
  expect_line "  version          2.6.1207.000000"
  expect_line "  records          301"
  expect_line "  #300 key=0xF0000001"
  expect_file "$inst/ZT11/zt822012/2.6.1207/zt100131.dll.2.6.1207"
  host --dir "$dir" files --client 2.6.1205
  expect_match ': 3 files$'
  host --dir "$dir" files --client 2.6.1205 --count 3   # three failed builds of its own: the full list
  expect_rc 0
  expect_match '^files for a client at 2\.6\.1205 \(failed builds 3, every module\): 31 files$'
  host --dir "$dir" files --client 2.6.1205 --module 0x0300   # table 111's code: only the package and the record
  expect_match ': 2 files$'
  expect_no_match 'zt100131'

  begin "a damaged update is refused and counted"
  printf 'image 120 2.6.1208 2.6.1208\n  append 120 0 0xF0000001\nend\n' >"$s/u1208.txt"
  pack image "$(native "$s/u1208.txt")" -o "$(native "$s/recv3/zt100120.dll.2.6.1208")"
  fixture flip "$(native "$s/recv3/zt100120.dll.2.6.1208")" 62
  pack record "$(native "$s/recv3/zt100170.dll")" --version 2.6.1208 --base 2.6.1200
  cp "$inst/ZT11/zt822013/zt100120.dll" "$s/zt100120.before"
  # Given relative to the working folder, the received files reach the library as full paths
  # (in JSON, where a Windows path has its backslashes doubled).
  pushd "$s/recv3" >/dev/null
  host --json --dir "$dir" build zt100120.dll.2.6.1208 zt100170.dll
  popd >/dev/null
  expect_rc 1
  expect_line "    \"$(native "$s/recv3/zt100120.dll.2.6.1208" | sed 's/\\/\\\\/g')\","
  expect_line '    "name": "DFE_BAD_DATA",'
  host --dir "$dir" build "$(native "$s/recv3/zt100120.dll.2.6.1208")" "$(native "$s/recv3/zt100170.dll")"
  expect_rc 1
  expect_line "fn_DFBuild with 2 files: DFE_BAD_DATA (0xE0000E06)"
  if cmp -s "$s/zt100120.before" "$inst/ZT11/zt822013/zt100120.dll"; then pass; else fail "the live table changed"; fi
  host --dir "$dir" request
  expect_line "query: zt400001=0&zt400002=2.6.1207.000000&zt400003=2"
  host --dir "$dir" version
  expect_line "data version: 2.6.1207.000000"

  begin "reload answers 0"
  host --dir "$dir" reload
  expect_rc 0
  expect_line "kdx30952_0008 (reload): 0 (success)"

  begin "a library without a store says why"
  mkdir -p "$s/bare"
  cp "$KDXLIBRARY" "$s/bare/"
  host --dir "$(native "$s/bare")" version
  expect_rc 1
  expect_line "data version: 0.0.0.3758099972 (the store cannot be used: DFE_READ_FAILED (0xE0000E04))"
  expect_line "  there is no store in $(native "$s/bare/ZT11"): the library looks for its tables and record in $(native "$s/bare/ZT11/zt822013/"); kdxpack init $(native "$s/bare/ZT11") --version V --base V makes a sample store there"
  host --dir "$(native "$s/bare")" request
  expect_rc 1
  expect_line "  data version 0.0.0.000000, failed builds 3 (the store cannot be used)"
  host --dir "$(native "$s/bare")" files --client 1.0.0
  expect_rc 1
  expect_match ': DFE_READ_FAILED \(0xE0000E04\)$'
  host --json --dir "$(native "$s/bare")" version
  expect_line '    "name": "DFE_READ_FAILED",'
  if [ -d "$s/bare/ZT11/zt822012" ] && [ -d "$s/bare/ZT11/backup" ]; then pass; else fail "no standing folders beside the library"; fi

  begin "loading the library where it makes folders is told, or refused with --no-create"
  mkdir -p "$s/bare2"
  cp "$KDXLIBRARY" "$s/bare2/"
  host --no-create --dir "$(native "$s/bare2")" version
  expect_refusal kdxhost "--no-create: loading the library would make $(native "$s/bare2/ZT11")"
  if [ -e "$s/bare2/ZT11" ]; then fail "a refused load made ZT11/"; else pass; fi
  host --dir "$(native "$s/bare2")" version
  expect_rc 1
  local made=${err#kdxhost: note: loading the library made }
  if [ "$made" != "$err" ]; then pass; else fail "no note of the folders made" "$err"; fi
  # The note names every folder the load made, and the store's lock file, and only those.
  local listed actual
  listed=$(tr ',' '\n' <<<"$made" | sed -e 's/^ *//' -e 's#[/\\]$##' | sort)
  actual=$(cd "$s/bare2" && find ZT11 | while read -r d; do native "$s/bare2/$d"; done | sort)
  if [ "$listed" = "$actual" ]; then pass; else fail "the note and the folders made differ" "note: $listed"$'\n'"made: $actual"; fi
  host --dir "$(native "$s/bare2")" version
  if [ -z "$err" ]; then pass; else fail "a second load told of folders" "$err"; fi
  host --no-create --dir "$(native "$s/bare2")" version   # every folder there: --no-create loads
  expect_rc 1
  expect_match '^data version: 0\.0\.0\.'
  host --no-create --dir "$dir" version
  expect_rc 0
  expect_no_match '^  there is no store'

  begin "a library whose folders cannot be made says so"
  mkdir -p "$s/blocked"
  cp "$KDXLIBRARY" "$s/blocked/"
  printf 'a file where the store root should be\n' >"$s/blocked/ZT11"
  host --dir "$(native "$s/blocked")" version
  expect_rc 1
  case "$err" in
    *"kdxhost: note: loading the library could not make $(native "$s/blocked/ZT11")"*"(this user may not write in "*"): no build can run there"*) pass ;;
    *) fail "no note of the folders not made" "$err" ;;
  esac

  begin "in the build tree kdxhost finds the library beside itself"
  if [ "$(dirname "$KDXHOST")" = "$(dirname "$KDXLIBRARY")" ]; then pass; else fail "kdxhost is not beside the library" "$KDXHOST $KDXLIBRARY"; fi
  host --no-create version   # no --dir: the folder kdxhost lies in
  case "$err" in
    *"no library at"*) fail "kdxhost did not find the library" "$err" ;;
    *) pass ;;
  esac
}

# --- kdxpack diff: updates between two stores, built by the library -------------------------

# The records of every table of two live folders, side by side: a line per table that differs.
tables_differ() {
  local a=$1 b=$2 f n
  for f in "$a"/zt100*.dll; do
    n=$(basename "$f")
    [ "$n" = zt100170.dll ] && continue
    pack info "$(native "$a/$n")"
    local left
    left=$(grep '^  #' <<<"$out")
    pack info "$(native "$b/$n")"
    if [ "$left" != "$(grep '^  #' <<<"$out")" ]; then echo "$n"; fi
  done
}

# An install folder with the library and a copy of a store as its ZT11/.
install_store() {
  local inst=$1 store=$2
  mkdir -p "$inst"
  cp "$KDXLIBRARY" "$inst/"
  cp -r "$store" "$inst/ZT11"
}

diff_tests() {
  local s=$scratch/diff
  mkdir -p "$s/out"
  make_store "$s/a" 300

  begin "an update of two changed records: built into the older store, it gives the newer one"
  cp -r "$s/a" "$s/b"
  fixture set-word "$(native "$s/b/zt822013/zt100107.dll")" 17 2 0x12345678
  fixture set-word "$(native "$s/b/zt822013/zt100101.dll")" 40 1 0x0BADCAFE
  pack diff "$(native "$s/a")" "$(native "$s/b")" --from 2.6.1205 --to 2.6.1206 -o "$(native "$s/out/zt100pkg-2.6.1206")"
  expect_rc 0
  # 48 for the bundle, 2 x 28 for its entries, 48 + 20 and 48 + 24 for the two images
  expect_line "wrote $(native "$s/out/zt100pkg-2.6.1206"): bundle of 2 images, 244 bytes, versions 2.6.1206.000000 to 2.6.1206.000000"
  expect_line "  table 101 (linked group): 0 inserts, 0 deletes, 1 replace"
  expect_line "  table 107: 0 inserts, 0 deletes, 1 replace"
  expect_line "wrote the information record $(native "$s/out/zt100170.dll"): version 2.6.1206.000000, base 2.6.1200.000000"
  pack info "$(native "$s/out/zt100pkg-2.6.1206")"
  expect_rc 0
  expect_line "  entry 0: version 2.6.1206.000000, offset 56, size 68: update image for the linked group (101, 103, 104, 105, 106)"
  expect_match '^    record 0: replace table 101 index 40, length 8, key byte 0x[0-9A-F]{2}, CRC-16 0x[0-9A-F]{4} \(right\)$'
  expect_match '^      key=0x[0-9A-F]{8} data=0x0BADCAFE$'
  expect_match '^    record 0: replace table 107 index 17, length 12, '
  install_store "$s/i1" "$s/a"
  host --dir "$(native "$s/i1")" build "$(native "$s/out/zt100pkg-2.6.1206")" "$(native "$s/out/zt100170.dll")"
  expect_rc 0
  expect_line "fn_DFBuild with 2 files: 0 (success)"
  local differing
  differing=$(tables_differ "$s/i1/ZT11/zt822013" "$s/b/zt822013")
  if [ -z "$differing" ]; then pass; else fail "tables differ after the build" "$differing"; fi
  host --dir "$(native "$s/i1")" version
  expect_line "data version: 2.6.1206.000000"
  expect_file "$s/i1/ZT11/zt822015/zt100pkg-2.6.1206"

  begin "an update between two unrelated stores, with the record given its own path and base"
  make_store "$s/c" 200
  pack init "$(native "$s/d")" --version 2.6.1210 --base 2.6.1209 --records 260 --seed 9
  mkdir -p "$s/rec"
  pack diff "$(native "$s/c/zt822013")" "$(native "$s/d")" --from 2.6.1205 --to 2.6.1210.7 \
    -o "$(native "$s/out/zt100pkg-2.6.1210")" --record "$(native "$s/rec/zt100170.dll")" --base 2.6.1208
  expect_rc 0
  expect_match "^wrote .*zt100pkg-2.6.1210: bundle of 26 images \\(the 5 tables of the linked group in one\\), [0-9]+ bytes, versions 2.6.1206.000000 to 2.6.1210.000007$"
  expect_match "^  table 104 \(linked group\): [0-9]+ inserts, [0-9]+ deletes, [0-9]+ replaces"
  expect_line "wrote the information record $(native "$s/rec/zt100170.dll"): version 2.6.1210.000007, base 2.6.1208.000000"
  install_store "$s/i2" "$s/c"
  host --dir "$(native "$s/i2")" build "$(native "$s/out/zt100pkg-2.6.1210")" "$(native "$s/rec/zt100170.dll")"
  expect_rc 0
  differing=$(tables_differ "$s/i2/ZT11/zt822013" "$s/d/zt822013")
  if [ -z "$differing" ]; then pass; else fail "tables differ after the build" "$differing"; fi
  pack info "$(native "$s/i2/ZT11/zt822013/zt100170.dll")"
  expect_line "  current version  2.6.1210.000007"
  expect_line "  base version     2.6.1208.000000"
  # The update's first version is the one after 2.6.1205: a store already past it refuses it.
  install_store "$s/i3" "$s/c"
  pack record "$(native "$s/i3/ZT11/zt822013/zt100170.dll")" --version 2.6.1206 --base 2.6.1200 --force
  host --dir "$(native "$s/i3")" build "$(native "$s/out/zt100pkg-2.6.1210")" "$(native "$s/rec/zt100170.dll")"
  expect_rc 1
  expect_line "fn_DFBuild with 2 files: DFE_BAD_DATA (0xE0000E06)"

  begin "the same store: one record that changes nothing moves the version"
  pack diff "$(native "$s/a")" "$(native "$s/a")" --from 2.6.1205 --to 2.6.1207 -o "$(native "$s/out/zt100101.dll.2.6.1207")" --force
  expect_rc 0
  expect_line "wrote $(native "$s/out/zt100101.dll.2.6.1207"): update image, 68 bytes, versions 2.6.1206.000000 to 2.6.1207.000000"
  expect_match "^  the stores hold the same records"
  install_store "$s/i4" "$s/a"
  host --dir "$(native "$s/i4")" build "$(native "$s/out/zt100101.dll.2.6.1207")" "$(native "$s/out/zt100170.dll")"
  expect_rc 0
  host --dir "$(native "$s/i4")" version
  expect_line "data version: 2.6.1207.000000"
  expect_file "$s/i4/ZT11/zt822012/2.6.1207/zt100101.dll.2.6.1207"

  begin "diff refuses unsound stores, versions and names the build would not take"
  cp -r "$s/a" "$s/unordered"
  fixture set-word "$(native "$s/unordered/zt822013/zt100120.dll")" 5 0 0x00010000
  cp -r "$s/a" "$s/missing"
  rm "$s/missing/zt822013/zt100139.dll"
  cp -r "$s/a" "$s/norecord"
  rm "$s/norecord/zt822013/zt100170.dll"
  local a b o
  a=$(native "$s/a")
  o=$(native "$s/out/zt100pkg-x")
  pack diff "$(native "$s/unordered")" "$a" --from 2.6.1205 --to 2.6.1206 -o "$o"
  expect_refusal kdxpack "unordered is not a sound store: DFE_BAD_DATA (0xE0000E06) (kdxpack verify names the faults)"
  pack diff "$a" "$(native "$s/missing")" --from 2.6.1205 --to 2.6.1206 -o "$o"
  expect_refusal kdxpack "missing is not a sound store: DFE_READ_FAILED (0xE0000E04)"
  pack diff "$a" "$a" --from 2.6.1204 --to 2.6.1206 -o "$o"
  expect_refusal kdxpack "is at version 2.6.1205.000000, not --from 2.6.1204"
  pack diff "$a" "$a" --from 2.6.1205 --to 2.6.1205.9 -o "$o"
  expect_refusal kdxpack "--to 2.6.1205.9 is not newer than --from 2.6.1205"
  pack diff "$a" "$a" --from 2.6.1205 --to 2.7.0 -o "$o"
  expect_refusal kdxpack "an update image's minor field is at most 6, not 7"
  pack diff "$a" "$a" --from 2.6.1205 --to 2.6.1206 -o "$(native "$s/out/zt100131.dll")"
  expect_refusal kdxpack "the build installs a file of a 12-character name (zt100131.dll) whole"
  pack diff "$a" "$a" --from 2.6.1205 --to 2.6.1206 -o "$(native "$s/out/zt100170.dll.2.6.1206")"
  expect_refusal kdxpack "for the information record"
  # Names the build leaves out, or takes but does not file where clients are sent them.
  local bad_names=(
    "zt100250-update|the build leaves out a received file numbered 250 (zt100250-update): it takes only the numbers after zt100 whose low eight bits are 0 or 101 to 199"
    "zt10013.dll.2.6.1206|the build leaves out a received file numbered 13"
    "zt100356.dll.2.6.1206|the build leaves out a received file numbered 356, whose low eight bits are 100"
    "zt100-12.dll.2.6.1206|the build leaves out a received file numbered -12, whose low eight bits are 244"
    "zt100101.dll.garbage|a module update is named zt100101.dll.VERSION, and the build files it in the folder of that version"
    "zt100101.dll.2.6|a module update is named zt100101.dll.VERSION"
    "zt100256-x|a module update is named zt100256.dll.VERSION, and the build files it in the folder of that version; zt100256-x has none"
  )
  local entry
  for entry in "${bad_names[@]}"; do
    pack diff "$a" "$a" --from 2.6.1205 --to 2.6.1206 -o "$(native "$s/out/${entry%%|*}")"
    expect_refusal kdxpack "${entry#*|}"
    if [ -e "$s/out/${entry%%|*}" ]; then fail "a refused name was written: ${entry%%|*}"; else pass; fi
  done
  # Names the build takes and files: packages numbered 0, module updates numbered 101 to 199 in
  # their low eight bits with a version after their first 13 characters.
  local good
  for good in zt100000_2.6.837767.pkg zt100pkg+2.6.1206 zt100102.dll.2.6.1206 zt100357.dll.2.6.1206; do
    pack diff "$a" "$a" --from 2.6.1205 --to 2.6.1206 -o "$(native "$s/out/$good")" --force
    expect_rc 0
    if [ -s "$s/out/$good" ]; then pass; else fail "an accepted name was not written: $good"; fi
    rm -f "$s/out/$good"
  done
  pack diff "$a" "$a" --from 2.6.1205 --to 2.6.1206 -o "$(native "$s/out/ZT100131.DLL.2.6.1206")" --force   # letter case aside
  expect_rc 0
  pack diff "$a" "$a" --from 2.6.1205 --to 2.6.1206 -o "$o" --record "$(native "$s/out/record.dll")"
  expect_refusal kdxpack "the build finds the information record by its name zt100170.dll"
  b=$(native "$s/norecord")
  pack diff "$b" "$b" --from 2.6.1205 --to 2.6.1206 -o "$o"
  expect_refusal kdxpack "--base is needed: neither store has a readable information record"
  pack diff "$(native "$s/nowhere")" "$a" --from 2.6.1205 --to 2.6.1206 -o "$o"
  expect_refusal kdxpack "no such folder"
  pack diff "$a" "$a" --from 2.6.1205 -o "$o"
  expect_refusal kdxpack "--to is required"
  if [ -e "$s/out/zt100pkg-x" ]; then fail "a refused diff wrote its update"; else pass; fi
}

# --- kdxpack check: the build run on a copy of the store, its reason named ------------------

# Every entry under a folder with its type, size, link target and digest: equal lists mean the
# folder is byte for byte as it was.
tree_state() {
  (cd "$1" && find . -printf '%y %s %p -> %l\n' | sort && find . -type f -print0 | sort -z | xargs -0 -r sha256sum)
}

check_tests() {
  local s=$scratch/check
  mkdir -p "$s"
  make_store "$s/store" 50
  local store
  store=$(native "$s/store")
  # A package the store keeps already under the name a sound update is filed by: a copy over it
  # would write into the store's own file, were it a second name of it.
  mkdir -p "$s/store/zt822015" "$s/store/backup" "$s/store/zt822012"
  printf 'an older package\n' >"$s/store/zt822015/zt100pkg-2.6.1206"

  # The received files of each case, in a folder of their own: an update and the record.
  local sound="image 169 2.6.1206 2.6.1206
  append 169 0 0xF0000100
end"
  mkcase() {   # folder, description of the update, its file name
    mkdir -p "$s/$1"
    printf '%s\n' "$2" >"$s/$1/desc.txt"
    pack image "$(native "$s/$1/desc.txt")" -o "$(native "$s/$1/$3")" --force
    pack record "$(native "$s/$1/zt100170.dll")" --version 2.6.1206 --base 2.6.1200
  }
  mkcase sound "$sound" zt100pkg-2.6.1206
  # The update of a new key in 169 only, whose range in 103 refers to it: 168 lacks the key.
  mkcase one-table "bundle 2.6.1206 2.6.1206
  image 169 2.6.1206 2.6.1206
    insert 169 0 0x00000100 0x5EED0001
  end
  image group 2.6.1206 2.6.1206
    insert+enclosed 104 0 0x0000A001
    insert 103 0 0x00000100 0 0
  end
end" zt100pkg-2.6.1206
  mkcase damaged "$sound" zt100169.dll.2.6.1206
  fixture flip "$(native "$s/damaged/zt100169.dll.2.6.1206")" 60
  mkcase old "image 169 2.6.1205 2.6.1205
  append 169 0 0xF0000100
end" zt100169.dll.2.6.1205
  mkcase past-end "bundle 2.6.1206 2.6.1206
  image 120 2.6.1206 2.6.1206
    append 120 0 0xF0000001
  end
  image 131 2.6.1206 2.6.1206
    append 131 0 0xF0000001
    delete 131 9999
  end
end" zt100pkg-2.6.1206
  mkcase empty "$sound" zt100169.dll.2.6.1206
  : >"$s/empty/zt100169.dll.2.6.1206"
  mkcase badrecord "$sound" zt100169.dll.2.6.1206
  fixture flip "$(native "$s/badrecord/zt100170.dll")" 20
  mkdir -p "$s/whole"
  cp "$s/store/zt822013/zt100131.dll" "$s/whole/zt100102.dll"
  cp "$s/sound/zt100170.dll" "$s/whole/"

  # case|files (relative to the scratch folder)|fn_DFBuild's answer|text of the reason
  local cases=(
    "sound update|sound/zt100pkg-2.6.1206 sound/zt100170.dll|0 (success)|"
    "a key in 169 alone, referred to by 103|one-table/zt100pkg-2.6.1206 one-table/zt100170.dll|DFE_BAD_DATA (0xE0000E06)|a referring value is not a key of both 169 and 168 (table 103, record 0, value 0x00000100)"
    "no information record among the files|sound/zt100pkg-2.6.1206|DFE_BAD_DATA (0xE0000E06)|no store information record among them"
    "an image damaged on the way|damaged/zt100169.dll.2.6.1206 damaged/zt100170.dll|DFE_BAD_DATA (0xE0000E06)|the CRC-32 of an update image's payload does not match (input 0, offset 44,"
    "an image not newer than the store|old/zt100169.dll.2.6.1205 old/zt100170.dll|DFE_BAD_DATA (0xE0000E06)|first version is not newer than the store's (input 0, offset 4)"
    "a delete past a table's end in a bundle's entry|past-end/zt100pkg-2.6.1206 past-end/zt100170.dll|DFE_BAD_DATA (0xE0000E06)|(input 0, bundle entry 1, table 131, record 1"
    "an empty update file|empty/zt100169.dll.2.6.1206 empty/zt100170.dll|DFE_READ_FAILED (0xE0000E04)|a file is empty (input 0)"
    "a damaged incoming record|badrecord/zt100169.dll.2.6.1206 badrecord/zt100170.dll|DFE_BAD_DATA (0xE0000E06)|a store information record cannot be read or fails its tests (input 1)"
    "a whole file that is no table's|whole/zt100102.dll whole/zt100170.dll|DFE_BAD_DATA (0xE0000E06)|not named as one of the thirty tables (input 0)"
  )
  if ! $under_wine; then
    # Links: a received file that is one, and a standing folder of the store that is one.
    mkdir -p "$s/link" "$s/elsewhere"
    ln -s "$s/sound/zt100pkg-2.6.1206" "$s/link/zt100pkg-2.6.1206"
    cp "$s/sound/zt100170.dll" "$s/link/"
    cases+=("a received file that is a link|link/zt100pkg-2.6.1206 link/zt100170.dll|DFE_READ_FAILED (0xE0000E04)|a received file is a link, a pipe or a device (input 0)")
  fi

  local entry before
  before=$(tree_state "$s/store")
  for entry in "${cases[@]}"; do
    IFS='|' read -r what files answer why <<<"$entry"
    begin "check: $what"
    local args=() f
    for f in $files; do args+=("$(native "$s/$f")"); done
    pack check "$store" "${args[@]}"
    if [ "$answer" = "0 (success)" ]; then
      expect_rc 0
      expect_line "the build would take the store to version 2.6.1206.000000"
      expect_no_match '^reason:'
    else
      expect_rc 1
      expect_match "^reason: .*$(sed 's/[][().*]/\\&/g' <<<"$why")"
      expect_match '^the build is refused and rolled back: .*\(failed builds 1\)$'
    fi
    expect_line "fn_DFBuild: $answer"
    expect_line "store version 2.6.1205.000000, failed builds 0"
    expect_match "^checking the build of [0-9]+ files? on a copy of .* \\(30 by second name, 2 copied\\); "
    if [ "$(tree_state "$s/store")" = "$before" ]; then pass; else fail "check changed the store" "$(diff <(echo "$before") <(tree_state "$s/store"))"; fi
    # The library, loaded by a host over a copy of the same store, answers the same.
    local inst=$s/inst
    rm -rf "$inst" && mkdir -p "$inst" && cp "$KDXLIBRARY" "$inst/" && cp -a "$s/store" "$inst/ZT11"
    host --dir "$(native "$inst")" build "${args[@]}"
    expect_match ": $(sed 's/[][().*]/\\&/g' <<<"$answer")\$"
    if [ "$answer" != "0 (success)" ]; then
      expect_line "  the reason: kdxpack check $(native "$inst/ZT11") ${args[*]} (runs the same build on a copy of the store and changes nothing)"
    fi
  done

  begin "check: a standing folder of the store that is a link is refused, the store unchanged"
  if $under_wine; then
    pass
  else
    cp -a "$s/store" "$s/linked"
    rm -rf "$s/linked/zt822015"
    ln -s "$s/elsewhere" "$s/linked/zt822015"
    local linked_before
    linked_before=$(tree_state "$s/linked")
    pack check "$(native "$s/linked")" "$(native "$s/sound/zt100pkg-2.6.1206")" "$(native "$s/sound/zt100170.dll")"
    expect_rc 1
    expect_line "loading the store, as the library does when it is loaded: DFE_WRITE_FAILED (0xE0000E05)"
    expect_line "fn_DFBuild: DFE_WRITE_FAILED (0xE0000E05)"
    expect_line 'reason: a folder of the store is a link or no folder'
    if [ "$(tree_state "$s/linked")" = "$linked_before" ]; then pass; else fail "check changed the store"; fi
    if [ -z "$(ls -A "$s/elsewhere")" ]; then pass; else fail "check wrote through the link"; fi
  fi

  begin "the documented description builds as written, and the diff example runs where out/ is missing"
  local docs=$repo/docs/publishing.md
  awk '/^It holds one image or one bundle:$/ { on = 1; next } on && /^    / { print substr($0, 5); next } on && NF { exit }' \
    "$docs" >"$s/documented.txt"
  mkdir -p "$s/documented"
  pack image "$(native "$s/documented.txt")" -o "$(native "$s/documented/zt100pkg-2.6.1206")"
  expect_rc 0
  pack record "$(native "$s/documented/zt100170.dll")" --version 2.6.1206 --base 2.6.1200
  pack check "$store" "$(native "$s/documented/zt100pkg-2.6.1206")" "$(native "$s/documented/zt100170.dll")"
  expect_rc 0
  expect_line "fn_DFBuild: 0 (success)"
  mkdir -p "$s/publisher"
  make_store "$s/publisher/old" 300
  cp -r "$s/publisher/old" "$s/publisher/new"
  fixture set-word "$(native "$s/publisher/new/zt822013/zt100107.dll")" 17 2 0x12345678
  fixture set-word "$(native "$s/publisher/new/zt822013/zt100101.dll")" 40 1 0x0BADCAFE
  local line shown=""
  while IFS= read -r line; do
    case "$line" in
      "    mkdir -p out") (cd "$s/publisher" && mkdir -p out) ;;
      "    kdxpack diff "*)
        read -r -a words <<<"${line#    kdxpack }"
        pushd "$s/publisher" >/dev/null
        pack "${words[@]}"
        popd >/dev/null
        expect_rc 0
        shown=$out ;;
    esac
  done <"$docs"
  # The output the page shows, line by line.
  local expected
  expected=$(sed -nE 's/^    ((wrote|  table) .*)$/\1/p' "$docs" | head -n 4)
  if [ -n "$shown" ] && [ "$shown" = "$expected" ]; then pass; else fail "the diff example's output differs from the page's" "$shown"$'\n'"---"$'\n'"$expected"; fi

  begin "check refuses what is no store and files that are not there"
  pack check "$(native "$s/store/zt822013")" "$(native "$s/sound/zt100170.dll")"
  expect_refusal kdxpack "holds no store"
  pack check "$store" "$(native "$s/nothing")"
  expect_refusal kdxpack "no such file: "
  pack check "$store"
  expect_refusal kdxpack "FILE is required"
  if [ "$(tree_state "$s/store")" = "$before" ]; then pass; else fail "a refused check changed the store"; fi
}

# --- refusals: one clear line on stderr, exit code 2 ---------------------------------------

errors_tests() {
  local s=$scratch/errors
  mkdir -p "$s/lib"
  printf 'not a library\n' >"$s/lib/$(basename "${KDXLIBRARY:-libkdx30952.so}")"
  printf 'hello\n' >"$s/text.txt"
  : >"$s/empty.bin"
  make_store "$s/store" 10

  begin "kdxhost refuses"
  host;                                                  expect_refusal kdxhost "a command is required: version, request, files, build, reload, serve, update (kdxhost --help tells more)"
  host bogus;                                            expect_refusal kdxhost "unknown command 'bogus'"
  host --dir "$(native "$s/lib")" files;                 expect_refusal kdxhost "--client is required"
  host --dir "$(native "$s/lib")" files --client 1.2.3 --module 12x; expect_refusal kdxhost "--module takes a module code (0x1406) or a table number (131), not '12x'"
  host --dir "$(native "$s/lib")" files --client 1.2.3 --module 1 --module 2; expect_refusal kdxhost "--module is given 2 times; give it once"
  local count
  for count in abc -1 0x3 3x "" 4294967296; do   # the library would read these as some count
    host --dir "$(native "$s/lib")" files --client 1.2.3 --count "$count"
    expect_refusal kdxhost "--count takes the client's failed-build count, a decimal number from 0 to 4294967295, not '$count'"
  done
  host --dir "$(native "$s/nowhere")" version;           expect_refusal kdxhost "(--dir names the folder the library is installed in)"
  host --dir "$(native "$s/lib")" version;               expect_refusal kdxhost "cannot load"
  host --dir "$(native "$s/lib")" build "$(native "$s/missing.img")"; expect_refusal kdxhost "no such file: "
  host --dir "$(native "$s/lib")" build;                 expect_refusal kdxhost "build needs the received files: kdxhost build FILE..."
  host version --frobnicate;                             expect_refusal kdxhost "frobnicate"

  begin "kdxpack refuses"
  pack;                                                  expect_refusal kdxpack "a command is required: init, record, image, bundle, info, verify, check, diff, keygen, publish (kdxpack --help tells more)"
  pack info "$(native "$s/store")" --limit 1 --limit 2;   expect_refusal kdxpack "--limit is given 2 times; give it once"
  pack bogus;                                            expect_refusal kdxpack "unknown command 'bogus'"
  pack init "$(native "$s/x")" --base 1.0.0;             expect_refusal kdxpack "--version is required"
  pack init "$(native "$s/x")" --version 2.6 --base 1.0.0; expect_refusal kdxpack "--version takes a version"
  pack init "$(native "$s/x")" --version 2.6.1 --base 1.0.0 --records lots; expect_refusal kdxpack "--records takes a number"
  pack init "$(native "$s/x")" --version 2.6.1 --base 1.0.0 --records 1000001; expect_refusal kdxpack "--records is at most"
  pack record "$(native "$s/r.dll")" --version 1.2.3 --base 1.2.x; expect_refusal kdxpack "--base takes a version"
  pack info "$(native "$s/missing.dll")";                expect_refusal kdxpack "no such file: "
  pack info "$(native "$s/empty.bin")";                  expect_refusal kdxpack "(or it is empty)"
  pack info "$(native "$s/text.txt")";                   expect_refusal kdxpack "is neither a store information record, a module file nor an update image"
  pack info "$(native "$s/store/zt822013/zt100101.dll")" --table 102; expect_refusal kdxpack "--table 102 names no table"
  pack verify "$(native "$s/nowhere")";                  expect_refusal kdxpack "no such folder"
  pack image "$(native "$s/missing.txt")" -o "$(native "$s/o.img")"; expect_refusal kdxpack "no such file: "
  pack image "$(native "$s/text.txt")";                  expect_refusal kdxpack "--out is required"
  pack bundle -o "$(native "$s/o.img")" "$(native "$s/text.txt")"; expect_refusal kdxpack "is not an update image"
  pack bundle -o "$(native "$s/o.img")" "$(native "$s/store/zt822013/zt100101.dll")"; expect_refusal kdxpack "is not an update image"
  if [ -e "$s/o.img" ]; then fail "a refused command wrote its output"; fi
}

# --- scripts/demo.sh on the built programs ------------------------------------------------

demo_tests() {
  begin "the demo works in a folder relative to the working folder and tells its story in words"
  local cwd=$scratch/cwd folder=demo-$$
  mkdir -p "$cwd"
  (cd "$cwd" && bash "$repo/scripts/demo.sh" "$folder") >"$scratch/demo.out" 2>&1
  rc=$?
  out=$(cat "$scratch/demo.out")
  expect_rc 0
  if [ -d "$cwd/$folder/install/ZT11/zt822013" ]; then pass; else fail "no store in $cwd/$folder" "$(ls -R "$cwd" | head)"; fi
  if [ -e "$repo/$folder" ]; then fail "the demo wrote into the source tree"; rm -rf "${repo:?}/$folder"; else pass; fi
  expect_match "^Everything is left in $cwd/$folder\$"
  # The failed-build count is named; an up-to-date client needs nothing, said in words.
  expect_line "      data version 2.6.1205.000000, failed builds 0"
  expect_line "      data version 2.6.1209.000000, failed builds 1"
  expect_match "^    files for a client at 2\.6\.1205 \(failed builds 0, every module\): none, the client is up to date"
  expect_no_match "^    files for .*: DFE_SAME_VERSION"
  # The diff's bundle: one image for the linked group's tables.
  expect_match "^    wrote received/3/zt100pkg-2\.6\.1208: bundle of 4 images \(the 2 tables of the linked group in one\), "
  # The damaged update's refusal, its reason named by kdxpack check; the damaged mirror's code explained.
  expect_line "      the reason: kdxpack check ZT11 received/5/zt100120.dll.2.6.1210 received/5/zt100170.dll (runs the same build on a copy of the store and changes nothing)"
  expect_match "^    reason: the CRC-32 of an update image's payload does not match \(input 0, offset 44, "
  expect_match "^    that fails its container's tests is reported as DFE_READ_FAILED"
  expect_line "    fn_DFBuild with 31 files: DFE_READ_FAILED (0xE0000E04)"
  # The story starts at once: no build or install output before it.
  local first
  first=$(grep -n '^== Installing' <<<"$out" | head -n 1 | cut -d: -f1)
  if [ -n "$first" ] && [ "$first" -le 40 ]; then pass; else fail "the story starts at line ${first:-none}"; fi
}

# --- kdxhost serve and update: the update loop over HTTP on the loopback address ------------

servers=()
# Starts a server program in the background (bounded by timeout, stopped by stop_server or at
# the end of the run) and waits for the line that names its port: server_pid, server_port.
start_server() {
  local log=$1
  shift
  rm -f "$log"   # so that no line of an earlier server is taken for this one's
  timeout 600 "${run_prefix[@]}" "$@" >"$log" 2>&1 </dev/null &
  server_pid=$!
  servers+=("$server_pid")
  server_port=
  local tries
  for tries in $(seq 1 300); do
    server_port=$(tr -d '\r' 2>/dev/null <"$log" | sed -nE 's#^serving .* on http://127\.0\.0\.1:([0-9]+)$#\1#p; s#^listening on ([0-9]+)$#\1#p' | head -n 1)
    if [ -n "$server_port" ]; then return 0; fi
    if ! kill -0 "$server_pid" 2>/dev/null; then break; fi
    sleep 0.1
  done
  fail "the server did not start" "$(cat "$log")"
  return 1
}
stop_server() {
  kill "$1" 2>/dev/null
  wait "$1" 2>/dev/null
}
stop_every_server() {
  local pid
  for pid in "${servers[@]}"; do kill "$pid" 2>/dev/null; done
  rm -rf "$scratch"
}

# The data version a store reports, and its failed-build count, as one text.
store_state() {
  run "$KDXHOST" --dir "$(native "$1")" request
  sed -nE 's/^  data version (.*), failed builds ([0-9]+).*$/\1 \2/p' <<<"$out"
}
# Nothing of a download is left beside the store.
expect_no_download_left() {
  if compgen -G "$1/kdx-download-*" >/dev/null; then fail "a download folder stayed behind" "$(ls "$1")"; else pass; fi
}
# The client refused the update, built nothing and left nothing behind.
expect_nothing_built() {
  local inst=$1 state=$2 text=$3
  expect_rc 1
  expect_match "^update failed: .*$text.*; nothing built$"
  expect_no_match '^fn_DFBuild'
  local now
  now=$(store_state "$inst")
  if [ "$now" = "$state" ]; then pass; else fail "the store went from '$state' to '$now'"; fi
  expect_no_download_left "$inst"
}
# --- kdxhost update: the kept download, the limits, the lock, the progress -----------------

# The bytes a kept download holds of its files.
kept_bytes() {
  find "$1/kdx-partial/files" -type f -printf '%s\n' 2>/dev/null | awk '{ s += $1 } END { print s + 0 }'
}
# The body bytes a fixture server's log says it sent, and its lines for one file.
sent_bytes() { tr -d '\r' <"$1" | sed -nE 's/.* sent=([0-9]+)$/\1/p' | awk '{ s += $1 } END { print s + 0 }'; }
requests_for() { tr -d '\r' <"$1" | grep -F "GET $2 "; }
# Starts kdxhost in the background (update_pid), its output in a log.
start_update() {
  local log=$1
  shift
  "${run_prefix[@]}" "$KDXHOST" "$@" >"$log" 2>&1 </dev/null &
  update_pid=$!
}
# Waits for a background run to end, at most 30 s (then it is killed): its exit code in rc and
# its output in out.
wait_update() {
  local log=$1 tries
  for tries in $(seq 1 300); do
    kill -0 "$update_pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -9 "$update_pid" 2>/dev/null
  wait "$update_pid"
  rc=$?
  out=$(tr -d '\r' <"$log")
}
# Waits until the kept download of an install holds at least want bytes: false when the run
# ended first or 30 s went by.
wait_kept() {
  local inst=$1 want=$2 tries
  for tries in $(seq 1 1500); do
    if [ "$(kept_bytes "$inst")" -ge "$want" ]; then return 0; fi
    kill -0 "$update_pid" 2>/dev/null || return 1
    sleep 0.02
  done
  return 1
}
# The file a kept download holds part of, as PATH:BYTES ("" when every kept file is whole or
# empty).
cut_file() {
  local inst=$1 store=$2 f rel size
  while IFS= read -r f; do
    rel=${f#"$inst/kdx-partial/files/"}
    size=$(wc -c <"$f")
    if [ "$size" -gt 0 ] && [ "$size" -lt "$(wc -c <"$store/$rel")" ]; then printf '%s:%s\n' "$rel" "$size"; fi
  done < <(find "$inst/kdx-partial/files" -type f 2>/dev/null)
}
# Waits until some of a listed file is in the kept download of an install: false when the run
# ended first or 30 s went by.
wait_started() {
  local inst=$1 path=$2 tries
  for tries in $(seq 1 1500); do
    if [ -s "$inst/kdx-partial/files/$path" ]; then return 0; fi
    kill -0 "$update_pid" 2>/dev/null || return 1
    sleep 0.02
  done
  return 1
}
expect_no_partial_left() {
  if [ -e "$1/kdx-partial" ]; then fail "the kept download stayed after the build" "$(ls -R "$1/kdx-partial" | head)"; else pass; fi
}
expect_state() {
  local now
  now=$(store_state "$1")
  if [ "$now" = "$2" ]; then pass; else fail "the store is at '$now', expected '$2'"; fi
}

resume_tests() {
  local s=$1/resume
  mkdir -p "$s"
  # A far client gets the whole live store of a larger store, paced so that a run can be
  # stopped anywhere in it.
  make_store "$s/origin" 3000
  cp -r "$s/origin" "$s/published"
  fixture set-word "$(native "$s/published/zt822013/zt100107.dll")" 17 2 0x12345678
  pack record "$(native "$s/published/zt822013/zt100170.dll")" --version 2.6.1206 --base 2.6.1200 --force
  if [ "$rc" = 0 ]; then pass; else fail "kdxpack record failed" "$err"; fi
  local pub list=() total
  pub=$(native "$s/published")
  for f in "$s"/published/zt822013/zt100*.dll; do
    case "$f" in */zt100170.dll) ;; *) list+=("zt822013/${f##*/}") ;; esac
  done
  list+=(zt822013/zt100170.dll)
  total=$(cat "$s"/published/zt822013/zt100*.dll | wc -c)
  local rate=$((total / 3)) big=zt822013/zt100169.dll

  begin "an interrupted run goes on where it stopped: SIGINT or kill -9 at several points, a lost connection"
  local point sig percent inst n=0 kept sent cut
  for point in INT:30 INT:75 KILL:5 KILL:50 KILL:85 DROP:0; do
    sig=${point%%:*}
    percent=${point#*:}
    n=$((n + 1))
    inst=$s/cut$n
    install_store "$inst" "$s/origin"
    if [ "$sig" = DROP ]; then
      start_server "$s/first.log" "$KDXHTTP" serve 127.0.0.1:0 "$pub" "etag=a,drop=20000" "${list[@]}" || return
    else
      start_server "$s/first.log" "$KDXHTTP" serve 127.0.0.1:0 "$pub" "etag=a,rate=$rate" "${list[@]}" || return
    fi
    local first_pid=$server_pid
    local started=$SECONDS
    start_update "$s/run.log" --dir "$(native "$inst")" update --server "http://127.0.0.1:$server_port"
    if [ "$sig" != DROP ]; then
      if ! wait_kept "$inst" $((total * percent / 100)); then fail "$point: the run ended before ${percent}% was kept"; fi
      kill -"$sig" "$update_pid"
    fi
    wait_update "$s/run.log"
    stop_server "$first_pid"
    expect_rc "$([ "$sig" = KILL ] && echo 137 || echo 1)"
    case "$sig" in
      INT)
        expect_line "update failed: interrupted; nothing built"
        expect_match "^kept for the next run in .*kdx-partial.: [0-9]+ of 31 files whole( and [0-9]+ bytes of zt822013/zt100[0-9]+\.dll)?$"
        if [ $((SECONDS - started)) -lt 10 ]; then pass; else fail "$point: the run took $((SECONDS - started)) s"; fi ;;
      DROP)
        expect_match "^update failed: zt822013/zt100101\.dll: receive: .*; nothing built$"
        expect_line "kept for the next run in $(native "$inst/kdx-partial/"): 0 of 31 files whole and 20000 bytes of zt822013/zt100101.dll" ;;
    esac
    expect_state "$inst" "2.6.1205.000000 0"
    kept=$(kept_bytes "$inst")
    if [ "$kept" -gt 0 ]; then pass; else fail "$point: nothing was kept"; fi
    cut=$(cut_file "$inst" "$s/published")
    # The next run sends for what is missing only, and builds the publisher's tables.
    start_server "$s/second.log" "$KDXHTTP" serve 127.0.0.1:0 "$pub" "etag=a" "${list[@]}" || return
    host --dir "$(native "$inst")" update --server "http://127.0.0.1:$server_port"
    stop_server "$server_pid"
    expect_rc 0
    expect_line "going on from the download an earlier run kept in $(native "$inst/kdx-partial/")"
    expect_line "fn_DFBuild with 31 files: 0 (success)"
    sent=$(sent_bytes "$s/second.log")
    if [ "$sent" = $((total - kept)) ]; then pass; else fail "$point: the second run was sent $sent bytes of $total, $kept were kept" "$(cat "$s/second.log")"; fi
    # A file cut short is gone on from with a range tied to its ETag.
    if [ -n "$cut" ]; then
      local from=${cut#*:} size
      cut=${cut%%:*}
      size=$(wc -c <"$s/published/$cut")
      case "$(requests_for "$s/second.log" "$cut")" in
        *"range=bytes=$from- if-range=\"a-"*"\" -> 206 sent=$((size - from))") pass ;;
        *) fail "$point: $cut was not gone on from at $from" "$(cat "$s/second.log")" ;;
      esac
    fi
    differ=$(tables_differ "$inst/ZT11/zt822013" "$s/published/zt822013")
    if [ -z "$differ" ]; then pass; else fail "$point: tables differ from the publisher's" "$differ"; fi
    expect_state "$inst" "2.6.1206.000000 0"
    expect_no_partial_left "$inst"
  done

  begin "a server whose copy changed, that takes no ranges or sends no ETag: the file starts over"
  local variant first_mode second_mode
  for variant in "changed:etag=a:etag=b" "no-range:etag=a:etag=a,no-range" "no-etag:honest:honest"; do
    IFS=: read -r point first_mode second_mode <<<"$variant"
    inst=$s/over-$point
    install_store "$inst" "$s/origin"
    start_server "$s/first.log" "$KDXHTTP" serve 127.0.0.1:0 "$pub" "$first_mode,rate=$rate" "${list[@]}" || return
    first_pid=$server_pid
    start_update "$s/run.log" --dir "$(native "$inst")" update --server "http://127.0.0.1:$server_port"
    # Stopped while the last large table is under way (it takes about 0.6 s).
    if ! wait_started "$inst" "$big"; then fail "$point: the run ended before $big began"; fi
    kill -INT "$update_pid"
    wait_update "$s/run.log"
    stop_server "$first_pid"
    local cut
    cut=$(sed -nE 's/^kept for the next run in .*: 29 of 31 files whole and [0-9]+ bytes of (.*)$/\1/p' <<<"$out")
    if [ "$cut" = "$big" ]; then pass; else fail "$point: $big was not cut" "$out"; continue; fi
    start_server "$s/second.log" "$KDXHTTP" serve 127.0.0.1:0 "$pub" "$second_mode" "${list[@]}" || return
    host --dir "$(native "$inst")" update --server "http://127.0.0.1:$server_port"
    stop_server "$server_pid"
    expect_rc 0
    expect_line "fn_DFBuild with 31 files: 0 (success)"
    # The files kept whole are not asked for again; the cut one comes whole.
    local size asked
    size=$(wc -c <"$s/published/$cut")
    asked=$(requests_for "$s/second.log" "$cut")
    case "$point" in
      changed)  expect_match "^  $cut: $size bytes in .*; started over, the server sent the whole file$"
                case "$asked" in *"range=bytes="*' if-range="a-'*'-> 200 sent='"$size") pass ;; *) fail "$point: $asked" ;; esac ;;
      no-range) case "$asked" in *"range=bytes="*'-> 200 sent='"$size") pass ;; *) fail "$point: $asked" ;; esac ;;
      no-etag)  case "$asked" in *"range=- if-range=- -> 200 sent=$size") pass ;; *) fail "$point: $asked" ;; esac ;;
    esac
    if tr -d '\r' <"$s/second.log" | grep -F "GET zt822013/zt100101.dll " >/dev/null; then
      fail "$point: a file kept whole was asked for again" "$(cat "$s/second.log")"; else pass; fi
    differ=$(tables_differ "$inst/ZT11/zt822013" "$s/published/zt822013")
    if [ -z "$differ" ]; then pass; else fail "$point: tables differ from the publisher's" "$differ"; fi
    expect_no_partial_left "$inst"
  done

  begin "a slow transfer outlasts --timeout; a stalled one and a run past --max-time end and keep what came"
  inst=$s/limits
  install_store "$inst" "$s/origin"
  # A table of 192 kB at 64 kB/s takes 3 s, each piece within the second --timeout allows.
  start_server "$s/slow.log" "$KDXHTTP" serve 127.0.0.1:0 "$pub" "etag=a,rate=64000" $big zt822013/zt100170.dll || return
  host --dir "$(native "$inst")" update --server "http://127.0.0.1:$server_port" --timeout 1
  stop_server "$server_pid"
  expect_rc 0
  expect_match "^  $big: $(wc -c <"$s/published/$big") bytes in ([3-9]|2\.[5-9])[0-9.]* s, "
  expect_line "fn_DFBuild with 2 files: 0 (success)"
  expect_no_partial_left "$inst"
  install_store "$s/limits2" "$s/origin"
  inst=$s/limits2
  start_server "$s/hang.log" "$KDXHTTP" serve 127.0.0.1:0 "$pub" "etag=a,hang=10000" "${list[@]}" || return
  started=$SECONDS
  host --dir "$(native "$inst")" update --server "http://127.0.0.1:$server_port" --timeout 1
  stop_server "$server_pid"
  expect_nothing_built "$inst" "2.6.1205.000000 0" "zt822013/zt100101\.dll: no progress for 1 s"
  expect_line "kept for the next run in $(native "$inst/kdx-partial/"): 0 of 31 files whole and 10000 bytes of zt822013/zt100101.dll"
  if [ $((SECONDS - started)) -lt 8 ]; then pass; else fail "the stalled run took $((SECONDS - started)) s"; fi
  start_server "$s/slow.log" "$KDXHTTP" serve 127.0.0.1:0 "$pub" "etag=a,rate=$((total / 6))" "${list[@]}" || return
  started=$SECONDS
  host --dir "$(native "$inst")" update --server "http://127.0.0.1:$server_port" --max-time 2
  stop_server "$server_pid"
  expect_nothing_built "$inst" "2.6.1205.000000 0" "the run's limit of 2 s ran out"
  expect_match "^kept for the next run in .*: [0-9]+ of 31 files whole"
  if [ $((SECONDS - started)) -lt 8 ]; then pass; else fail "the limited run took $((SECONDS - started)) s"; fi

  begin "runs on one install one at a time: the later ones wait and find nothing newer, no failed build counted"
  install_store "$s/pubmirror" "$s/published"
  start_server "$s/pubmirror.log" "$KDXHOST" --dir "$(native "$s/pubmirror")" serve --listen 127.0.0.1:0 || return
  local mirror_pid=$server_pid mirror_port=$server_port
  inst=$s/shared
  install_store "$inst" "$s/origin"
  start_server "$s/first.log" "$KDXHTTP" serve 127.0.0.1:0 "$pub" "etag=a,rate=$rate" "${list[@]}" || return
  first_pid=$server_pid
  start_update "$s/a.log" --dir "$(native "$inst")" update --server "http://127.0.0.1:$server_port"
  local a_pid=$update_pid
  wait_kept "$inst" 1 || fail "the first run kept nothing"
  local others=() i
  for i in 1 2; do
    start_update "$s/b$i.log" --dir "$(native "$inst")" update --server "http://127.0.0.1:$mirror_port"
    others+=("$update_pid")
  done
  update_pid=$a_pid
  wait_update "$s/a.log"
  expect_rc 0
  expect_line "fn_DFBuild with 31 files: 0 (success)"
  for i in 1 2; do
    update_pid=${others[$((i - 1))]}
    wait_update "$s/b$i.log"
    expect_rc 0
    expect_line "another update is running on this install; waiting for it to end"
    expect_line "data version before: 2.6.1206.000000"
    expect_line "the server has nothing newer: the store is at its version"
  done
  stop_server "$first_pid"
  stop_server "$mirror_pid"
  expect_state "$inst" "2.6.1206.000000 0"
  expect_no_partial_left "$inst"

  begin "an install where nothing can be written: the usual failure line and exit 1, nothing left"
  local reader=()
  if [ "$(id -u)" = 0 ]; then
    if ! $under_wine && command -v setpriv >/dev/null; then reader=(setpriv --reuid=65534 --regid=65534 --clear-groups --); fi
  fi
  if [ "$(id -u)" = 0 ] && [ ${#reader[@]} = 0 ]; then
    echo "note: skipped the read-only install (root, and no other user to run as here)"
  else
    chmod -R a+rX "$scratch"
    start_server "$s/pubmirror.log" "$KDXHOST" --dir "$(native "$s/pubmirror")" serve --listen 127.0.0.1:0 || return
    mirror_pid=$server_pid
    local blocked
    for blocked in 'kdx-update\.lock: .* \(the update lock\)' 'kdx-partial: .* \(the folder for the downloads\)'; do
      inst=$s/readonly
      rm -rf "$inst"
      install_store "$inst" "$s/origin"
      store_state "$inst" >/dev/null   # the store's folders made while the install can be written
      case "$blocked" in kdx-partial*) touch "$inst/kdx-update.lock"; chmod 666 "$inst/kdx-update.lock" ;; esac
      chmod -R a+rX "$inst"
      if [ "$(id -u)" != 0 ]; then chmod a-w "$inst"; fi
      local listing
      listing=$(ls -A "$inst")
      "${reader[@]}" "${run_prefix[@]}" "$KDXHOST" --dir "$(native "$inst")" update --server "http://127.0.0.1:$server_port" \
        >"$scratch/.out" 2>"$scratch/.err" </dev/null
      rc=$?
      out=$(tr -d '\r' <"$scratch/.out")
      expect_rc 1
      expect_match "^update failed: cannot write .*$blocked; nothing built$"
      if [ "$(ls -A "$inst")" = "$listing" ]; then pass; else fail "the install changed" "$(ls -A "$inst")"; fi
      chmod u+w "$inst"
      expect_state "$inst" "2.6.1205.000000 0"
    done
    stop_server "$mirror_pid"
  fi

  begin "progress: one live line on a terminal that ends as the summary; in a pipe a line per file"
  inst=$s/pipe
  install_store "$inst" "$s/origin"
  start_server "$s/first.log" "$KDXHTTP" serve 127.0.0.1:0 "$pub" "etag=a" "${list[@]}" || return
  "${run_prefix[@]}" "$KDXHOST" --dir "$(native "$inst")" update --server "http://127.0.0.1:$server_port" >"$s/pipe.out" 2>&1 </dev/null
  rc=$?
  stop_server "$server_pid"
  out=$(tr -d '\r' <"$s/pipe.out")
  expect_rc 0
  if [ "$(grep -c '^  zt822013/zt100[0-9]*\.dll: [0-9]* bytes in ' <<<"$out")" = 31 ]; then pass; else fail "not a line per file" "$out"; fi
  expect_match '^downloaded 31 files: [0-9.]+ kB in [0-9.]+ s \([0-9.]+ [kM]B/s\)$'
  if grep -q $'\r.' "$s/pipe.out"; then fail "a line is rewritten in a pipe" "$(cat -A "$s/pipe.out" | head)"; else pass; fi
  if command -v tmux >/dev/null; then
    inst=$s/tty
    install_store "$inst" "$s/origin"
    start_server "$s/first.log" "$KDXHTTP" serve 127.0.0.1:0 "$pub" "etag=a,rate=$rate" "${list[@]}" || return
    local sock=kdx-tools-test-$$ screen live=false tries
    printf '%q ' "${run_prefix[@]}" "$KDXHOST" --dir "$(native "$inst")" update --server "http://127.0.0.1:$server_port" >"$s/tty.sh"
    printf '\necho "EXIT=$?"\nsleep 60\n' >>"$s/tty.sh"
    tmux -L "$sock" new-session -d -x 100 -y 40 "bash $(printf '%q' "$s/tty.sh")"
    for tries in $(seq 1 150); do
      screen=$(tmux -L "$sock" capture-pane -p 2>/dev/null)
      if grep -Eq '^\[[0-9]+/31\] zt822013/zt100[0-9]+\.dll [0-9.]+/[0-9.]+ kB, [0-9.]+ [kM]B/s, [0-9]+:[0-9]{2} left *$' <<<"$screen"; then
        live=true
      fi
      if grep -q '^EXIT=' <<<"$screen"; then break; fi
      sleep 0.2
    done
    tmux -L "$sock" kill-server 2>/dev/null
    stop_server "$server_pid"
    out=$screen
    if $live; then pass; else fail "no live line was seen" "$screen"; fi
    expect_line "EXIT=0"
    expect_match '^downloaded 31 files: [0-9.]+ kB in [0-9.]+ s \([0-9.]+ [kM]B/s\) *$'
    expect_no_match '^\[[0-9]+/31\] '
    expect_no_match '^  zt822013/'
    expect_line "fn_DFBuild with 31 files: 0 (success)"
  fi

  begin "stale download folders go; a kept download for another list, or when nothing is newer, goes"
  inst=$s/tidy
  install_store "$inst" "$s/origin"
  mkdir -p "$inst/kdx-download-0badf00d/zt822013" "$inst/kdx-download-keep"
  cp "$s/origin/zt822013/zt100101.dll" "$inst/kdx-download-0badf00d/zt822013/"
  start_server "$s/first.log" "$KDXHTTP" serve 127.0.0.1:0 "$pub" "etag=a,hang=1000" "${list[@]}" || return
  host --dir "$(native "$inst")" update --server "http://127.0.0.1:$server_port" --timeout 1
  stop_server "$server_pid"
  expect_line "removed 1 download folder that earlier runs left behind"
  if [ -e "$inst/kdx-download-0badf00d" ] || [ ! -d "$inst/kdx-download-keep" ]; then fail "the wrong folders went" "$(ls "$inst")"; else pass; fi
  start_server "$s/second.log" "$KDXHTTP" serve 127.0.0.1:0 "$pub" "etag=a" "${list[@]:1}" || return
  host --dir "$(native "$inst")" update --server "http://127.0.0.1:$server_port" --timeout 1
  stop_server "$server_pid"
  expect_line "removed the download an earlier run kept in $(native "$inst/kdx-partial/"): it was for another list"
  expect_rc 0
  expect_line "fn_DFBuild with 30 files: 0 (success)"
  expect_no_partial_left "$inst"
  start_server "$s/first.log" "$KDXHTTP" serve 127.0.0.1:0 "$pub" "etag=a,hang=1000" "${list[@]}" || return
  host --dir "$(native "$inst")" update --server "http://127.0.0.1:$server_port" --timeout 1
  stop_server "$server_pid"
  if [ -d "$inst/kdx-partial" ]; then pass; else fail "nothing was kept"; fi
  start_server "$s/pubmirror.log" "$KDXHOST" --dir "$(native "$s/pubmirror")" serve --listen 127.0.0.1:0 || return
  mirror_pid=$server_pid
  host --dir "$(native "$inst")" update --server "http://127.0.0.1:$server_port"
  stop_server "$mirror_pid"
  expect_line "removed the download an earlier run kept in $(native "$inst/kdx-partial/"): it is not needed"
  expect_line "the server has nothing newer: the store is at its version"
  expect_no_partial_left "$inst"
}

# --- kdxhost update with the publisher's key: signed publications, hostile servers ---------

# Signs a publication by hand: into folder $1 (made afresh), with secret key $2, for target $3,
# published and expiring $4 and $5 seconds from now, of the files $6... of the mirror's store.
sign_publication() {
  local out=$1 key=$2 target=$3 published=$4 expires=$5
  shift 5
  rm -rf "$out"
  mkdir -p "$out"
  run "$KDXSIGN" "$(native "$key")" "$(native "$out")" "$(native "$signed_root")" "$target" "$published" "$expires" "$@"
  if [ "$rc" = 0 ]; then pass; else fail "kdx_sign_fixture failed" "$err"; fi
}

signed_tests() {
  local s=$1/signed signed_root=$1/signed/root
  local files=(zt822015/zt100pkg-2.6.1208 zt822013/zt100170.dll)
  # The update from 2.6.1207 to 2.6.1208, as the mirror was given it.
  mkdir -p "$s/keys" "$signed_root/zt822015" "$signed_root/zt822013"
  cp "$1/recv/1208/zt100pkg-2.6.1208" "$signed_root/zt822015/"
  cp "$1/recv/1208/zt100170.dll" "$signed_root/zt822013/"
  pack keygen --secret "$(native "$s/keys/pub.secret")" --public "$(native "$s/keys/pub.public")"
  pack keygen --secret "$(native "$s/keys/other.secret")" --public "$(native "$s/keys/other.public")"
  local key
  key=$(native "$s/keys/pub.public")
  sign_publication "$s/good" "$s/keys/pub.secret" 2.6.1208 -60 86400 "${files[@]}"
  sign_publication "$s/rollback" "$s/keys/pub.secret" 2.6.1207 -60 86400 "${files[@]}"
  sign_publication "$s/expired" "$s/keys/pub.secret" 2.6.1208 -86400 -3600 "${files[@]}"
  sign_publication "$s/other-key" "$s/keys/other.secret" 2.6.1208 -60 86400 "${files[@]}"
  # Another publication, of the record alone: its index names neither this list nor the package.
  sign_publication "$s/mixed" "$s/keys/pub.secret" 2.6.1208 -60 86400 zt822013/zt100170.dll
  # Signed for the package alone: the list that adds the record is longer than signed.
  sign_publication "$s/shorter" "$s/keys/pub.secret" 2.6.1208 -60 86400 zt822015/zt100pkg-2.6.1208
  mkdir -p "$s/no-sig" "$s/no-index" "$s/cut-sig"
  cp "$s/good/index" "$s/no-sig/"
  cp "$s/good/index.sig" "$s/no-index/"
  cp "$s/good/index" "$s/cut-sig/"
  head -c 70 "$s/good/index.sig" >"$s/cut-sig/index.sig"

  begin "with the publisher's key, each attack of a hostile server is refused and the store stays as it was"
  local inst=$s/client
  install_store "$inst" "$1/at1207"
  local idir state0 tree0 case mode text
  idir=$(native "$inst")
  state0=$(store_state "$inst")
  tree0=$(tree_state "$inst/ZT11")
  local p="publication=publication-7"
  for case in \
    "signed=$(native "$s/good")|the list came without a Kdx-Publication header" \
    "publication=../x,signed=$(native "$s/good")|the list's Kdx-Publication header '../x' is not publication-N" \
    "$p,signed=$(native "$s/good"),crc-kept|zt822015/zt100pkg-2.6.1208: its SHA-256 is not the one the publisher signed" \
    "$p,signed=$(native "$s/good"),long|zt822015/zt100pkg-2.6.1208: receive: body limit exceeded" \
    "$p,signed=$(native "$s/rollback")|publication-7: the publication's version 2.6.1207.000000 is not newer than the store's" \
    "$p,signed=$(native "$s/expired")|publication-7: the publication expired at " \
    "$p,signed=$(native "$s/mixed")|publication-7: the file list is not one of the publication's lists" \
    "$p,signed=$(native "$s/shorter")|publication-7: the file list is not one of the publication's lists" \
    "$p,signed=$(native "$s/other-key")|publication-7: the publication index is not signed by the publisher's key" \
    "$p,signed=$(native "$s/no-sig")|the publication's index.sig: the server answered 404" \
    "$p,signed=$(native "$s/cut-sig")|publication-7: the publication's signature cannot be read" \
    "$p,signed=$(native "$s/no-index")|the publication's index: the server answered 404" \
    "$p|the publication's index: the server answered 404"; do
    mode=${case%%|*}
    text=${case#*|}
    start_server "$s/hostile.log" "$KDXHTTP" serve 127.0.0.1:0 "$(native "$signed_root")" "$mode" "${files[@]}" || continue
    host --dir "$idir" update --server "http://127.0.0.1:$server_port" --timeout 5 --publisher-key "$key"
    stop_server "$server_pid"
    name="signed: $mode"
    expect_nothing_built "$inst" "$state0" "$(sed 's/[.[\*^$()+?{|]/\\&/g' <<<"$text")"
    if [ "$(tree_state "$inst/ZT11")" = "$tree0" ]; then pass; else fail "the store changed"; fi
    if [ "$(kept_bytes "$inst")" = 0 ]; then pass; else fail "bytes were kept for a resumed run" "$(ls -lR "$inst/kdx-partial")"; fi
    if grep -q "not authenticated" <<<"$err"; then fail "the unauthenticated note with a key" "$err"; else pass; fi
    # Nothing is downloaded before the publication is checked.
    case $text in
      zt822015*) ;;
      *) if tr -d '\r' <"$s/hostile.log" | grep -q '^GET zt'; then fail "a file was asked for" "$(cat "$s/hostile.log")"; else pass; fi ;;
    esac
  done
  name="signed: key files"
  host --dir "$idir" update --server "http://127.0.0.1:1" --publisher-key "$(native "$s/keys/missing.public")"
  expect_nothing_built "$inst" "$state0" "cannot read the publisher key"
  host --dir "$idir" update --server "http://127.0.0.1:1" --publisher-key "$(native "$s/keys/pub.secret")"
  expect_nothing_built "$inst" "$state0" "the publisher key .*: "

  begin "a correctly signed publication is built, with the key given or the install's publisher.public"
  start_server "$s/good.log" "$KDXHTTP" serve 127.0.0.1:0 "$(native "$signed_root")" "$p,signed=$(native "$s/good"),etag=a" "${files[@]}" || return
  local good=$server_pid url="http://127.0.0.1:$server_port"
  # The install's own key is used without the option: another publisher's key refuses the list.
  cp "$s/keys/other.public" "$inst/publisher.public"
  host --dir "$idir" update --server "$url"
  expect_nothing_built "$inst" "$state0" "not signed by the publisher's key"
  cp "$s/keys/pub.public" "$inst/publisher.public"
  host --dir "$idir" update --server "$url"
  expect_rc 0
  expect_match "^publication-7 is signed by the publisher's key: fixture 2\.6\.1208\.000000, expires "
  expect_line "data version after: 2.6.1208.000000"
  if [ -z "$err" ]; then pass; else fail "stderr on a signed run" "$err"; fi
  # A run cut after 10 bytes of the package keeps them; the next goes on from them, the digest
  # taken over the kept bytes and the rest.
  install_store "$s/keyed" "$1/at1207"
  start_server "$s/drop.log" "$KDXHTTP" serve 127.0.0.1:0 "$(native "$signed_root")" "$p,signed=$(native "$s/good"),etag=a,drop=10" \
    "${files[@]}" || return
  host --dir "$(native "$s/keyed")" update --server "http://127.0.0.1:$server_port" --publisher-key "$key"
  stop_server "$server_pid"
  expect_rc 1
  if [ "$(kept_bytes "$s/keyed")" = 10 ]; then pass; else fail "10 bytes not kept" "$out"; fi
  host --dir "$(native "$s/keyed")" update --server "$url" --publisher-key "$key"
  expect_rc 0
  expect_line "data version after: 2.6.1208.000000"
  if requests_for "$s/good.log" zt822015/zt100pkg-2.6.1208 | grep -q 'range=bytes=10- .* -> 206'; then pass
  else fail "the package was not gone on from" "$(cat "$s/good.log")"; fi
  # Without a key the same server's list is taken as it comes, with one line saying so.
  install_store "$s/unkeyed" "$1/at1207"
  host --dir "$(native "$s/unkeyed")" update --server "$url"
  expect_rc 0
  expect_line "data version after: 2.6.1208.000000"
  if [ "$err" = "kdxhost: note: the lists are not authenticated (no publisher key)" ]; then pass; else fail "no note line" "$err"; fi
  stop_server "$good"
}

http_tests() {
  local s=$scratch/http mirror=$scratch/http/mirror
  mkdir -p "$s/recv"
  trap stop_every_server EXIT
  make_store "$s/origin" 300
  install_store "$mirror" "$s/origin"
  local mdir
  mdir=$(native "$mirror")

  # The mirror at 2.6.1208: a package, a single-module update and an update written by
  # kdxpack diff from the publisher's stores.
  printf '%s\n' "bundle 2.6.1206 2.6.1206" "  image 169 2.6.1206 2.6.1206" "    insert 169 0 0x00000100 0x5EED0001" \
    "  end" "  image group 2.6.1206 2.6.1206" "    insert+enclosed 104 0 0x0000A001" \
    "    insert 103 0 0x00000100 0 0" "  end" "end" >"$s/u1206.txt"
  printf 'image 131 2.6.1207 2.6.1207\n  append 131 0 0xF0000001\nend\n' >"$s/u1207.txt"
  mkdir -p "$s/recv/1206" "$s/recv/1207" "$s/recv/1208" "$s/recv/1209"
  pack image "$(native "$s/u1206.txt")" -o "$(native "$s/recv/1206/zt100pkg-2.6.1206")"
  pack record "$(native "$s/recv/1206/zt100170.dll")" --version 2.6.1206 --base 2.6.1200
  host --dir "$mdir" build "$(native "$s/recv/1206/zt100pkg-2.6.1206")" "$(native "$s/recv/1206/zt100170.dll")"
  pack image "$(native "$s/u1207.txt")" -o "$(native "$s/recv/1207/zt100131.dll.2.6.1207")"
  pack record "$(native "$s/recv/1207/zt100170.dll")" --version 2.6.1207 --base 2.6.1200
  host --dir "$mdir" build "$(native "$s/recv/1207/zt100131.dll.2.6.1207")" "$(native "$s/recv/1207/zt100170.dll")"
  cp -r "$mirror/ZT11" "$s/published"
  cp -r "$mirror/ZT11" "$s/at1207"
  fixture set-word "$(native "$s/published/zt822013/zt100107.dll")" 17 2 0x12345678
  pack diff "$(native "$mirror/ZT11")" "$(native "$s/published")" --from 2.6.1207 --to 2.6.1208 \
    -o "$(native "$s/recv/1208/zt100pkg-2.6.1208")"
  host --dir "$mdir" build "$(native "$s/recv/1208/zt100pkg-2.6.1208")" "$(native "$s/recv/1208/zt100170.dll")"
  if [ "$(store_state "$mirror")" = "2.6.1208.000000 0" ]; then pass; else fail "the mirror is not at 2.6.1208"; fi
  start_server "$s/mirror.log" "$KDXHOST" --dir "$mdir" serve --listen 127.0.0.1:0 || return
  local mirror_pid=$server_pid url="http://127.0.0.1:$server_port"

  # The diff's package begins at 2.6.1208 and breaks the chain of packages: a client at 2.6.1207
  # gets it incrementally, one further behind the whole live store.
  begin "a client one update behind and one far behind with failed builds catch up, table by table"
  install_store "$s/near" "$s/at1207"
  install_store "$s/far" "$s/origin"
  pack record "$(native "$s/far/ZT11/zt822013/zt100170.dll")" --version 2.6.1205 --base 2.6.1200 --failed 3
  host --dir "$(native "$s/near")" update --server "$url"
  expect_rc 0
  expect_line "data version before: 2.6.1207.000000"
  expect_line "the server lists 2 files"
  expect_match '^  zt822015/zt100pkg-2\.6\.1208: [0-9]+ bytes in [0-9.]+ s, [0-9.]+ [kM]B/s$'
  expect_match '^  zt822013/zt100170\.dll: 56 bytes '
  expect_line "fn_DFBuild with 2 files: 0 (success)"
  expect_line "data version after: 2.6.1208.000000"
  host --dir "$(native "$s/far")" update --server "$url/"
  expect_rc 0
  expect_line "the server lists 31 files"
  expect_line "fn_DFBuild with 31 files: 0 (success)"
  expect_line "data version after: 2.6.1208.000000"
  local client differ
  for client in near far; do
    differ=$(tables_differ "$s/$client/ZT11/zt822013" "$mirror/ZT11/zt822013")
    if [ -z "$differ" ]; then pass; else fail "$client: tables differ from the mirror's" "$differ"; fi
    if [ "$(store_state "$s/$client")" = "2.6.1208.000000 0" ]; then pass; else fail "$client is not at 2.6.1208 with 0 failed builds"; fi
    expect_no_download_left "$s/$client"
  done
  expect_file "$s/near/ZT11/zt822015/zt100pkg-2.6.1208"
  host --dir "$(native "$s/near")" update --server "$url"
  expect_rc 0
  expect_line "the server has nothing newer: the store is at its version"

  begin "a client that caught up serves the next one from its own store"
  start_server "$s/near.log" "$KDXHOST" --dir "$(native "$s/near")" serve --listen 127.0.0.1:0 || return
  local near_pid=$server_pid
  install_store "$s/next" "$s/at1207"
  host --dir "$(native "$s/next")" update --server "http://127.0.0.1:$server_port"
  expect_rc 0
  expect_line "fn_DFBuild with 2 files: 0 (success)"
  differ=$(tables_differ "$s/next/ZT11/zt822013" "$mirror/ZT11/zt822013")
  if [ -z "$differ" ]; then pass; else fail "tables differ from the first mirror's" "$differ"; fi
  stop_server "$near_pid"

  begin "the mirror answers the list request by the library's result"
  local get=("$KDXHTTP" get "127.0.0.1:${url##*:}")
  local q=/cgi-bin/zt911022?zt400001=0
  run "${get[@]}" "$q&zt400002=2.6.1208.000042&zt400003=0";  expect_line 204
  run "${get[@]}" "$q&zt400002=2.7.0.000000&zt400003=0";     expect_line 409; expect_line "DFE_BAD_DATA (0xE0000E06)"
  run "${get[@]}" "$q&zt400002=2.6&zt400003=0";              expect_line 400; expect_line "DFE_BAD_REQUEST (0xE0000801)"
  run "${get[@]}" "$q&zt400002=2.6.1205.000000";             expect_line 400
  run "${get[@]}" "$q&zt400002=2.6.1207.000000&zt400003=0"
  expect_line 200
  expect_match '^zt822015/zt100pkg-2\.6\.1208 [0-9]+ [0-9a-f]{8}$'
  expect_match '^zt822013/zt100170\.dll 56 [0-9a-f]{8}$'
  if [ "$(tail -n 1 <<<"$out")" = "$(grep '^zt822013/zt100170.dll' <<<"$out")" ]; then pass; else fail "the record is not listed last" "$out"; fi

  begin "the mirror serves only files of a list it gave, by their plain names"
  local f=/files/zt822013
  run "${get[@]}" "$f/zt100101.dll";                       expect_line 200   # in the far client's list
  run "${get[@]}" "$f/zt100170.dll";                       expect_line 200
  local target
  for target in "$f/../zt822013/zt100101.dll" "$f/./zt100101.dll" "$f//zt100101.dll" "/files/zt822013\\zt100101.dll" \
                "/files/zt822013%2Fzt100101.dll" "/files/../ZT11/zt822013/zt100101.dll" "/files/backup/zt100101.dll" \
                "/files/$(native "$mirror/ZT11/zt822013/zt100101.dll")" "/files/" "/zt822013/zt100101.dll"; do
    run "${get[@]}" "$target"
    if [ "$(head -n 1 <<<"$out")" = 404 ]; then pass; else fail "$target was answered $(head -n 1 <<<"$out")"; fi
  done

  if ! $under_wine; then
    begin "links and pipes swapped in after a list are never followed: the mirror serves its snapshot"
    run "${get[@]}" "$q&zt400002=2.6.1100.000000&zt400003=0"
    local listed131
    listed131=$(sed -nE 's#^zt822013/zt100131\.dll ([0-9]+) ([0-9a-f]{8})$#\1 bytes, crc32 \2#p' <<<"$out")
    head -c 777 /dev/urandom >"$s/outside"
    mv "$mirror/ZT11/zt822013/zt100131.dll" "$s/zt100131.real"
    ln -s "$s/outside" "$mirror/ZT11/zt822013/zt100131.dll"
    run "${get[@]}" "$f/zt100131.dll";                     expect_line 200; expect_line "$listed131"
    expect_no_match '^777 bytes'
    # A pipe for the record makes the mirror look for a new generation: it opens nothing that waits.
    mv "$mirror/ZT11/zt822013/zt100170.dll" "$s/zt100170.real"
    mkfifo "$mirror/ZT11/zt822013/zt100170.dll"
    run timeout 20 "${get[@]}" "$q&zt400002=2.6.1100.000000&zt400003=0"
    expect_no_match '^zt822013/zt100131\.dll 777 '
    if [ "$rc" = 0 ]; then pass; else fail "the list request did not end" "$out"; fi
    run timeout 20 "${get[@]}" "$f/zt100131.dll"
    expect_no_match '^777 bytes'
    if [ "$rc" = 0 ]; then pass; else fail "the file request did not end" "$out"; fi
    rm "$mirror/ZT11/zt822013/zt100170.dll" "$mirror/ZT11/zt822013/zt100131.dll"
    mv "$s/zt100170.real" "$mirror/ZT11/zt822013/zt100170.dll"
    mv "$s/zt100131.real" "$mirror/ZT11/zt822013/zt100131.dll"
    run "${get[@]}" "$q&zt400002=2.6.1100.000000&zt400003=0"; expect_line 200
    run "${get[@]}" "$f/zt100131.dll";                     expect_line 200; expect_line "$listed131"
  fi

  begin "files and lists carry ETag, Last-Modified and Cache-Control; HEAD, one range and 304 are answered"
  run "${get[@]}" "$q&zt400002=2.6.1100.000000&zt400003=0"
  expect_line 200
  expect_line "Cache-Control: public, max-age=10"
  local list_etag size101 crc101
  list_etag=$(sed -n 's/^ETag: //p' <<<"$out")
  read -r size101 crc101 < <(sed -nE 's#^zt822013/zt100101\.dll ([0-9]+) ([0-9a-f]{8})$#\1 \2#p' <<<"$out")
  run "${get[@]}" "$q&zt400002=2.6.1100.000000&zt400003=0" "If-None-Match=$list_etag";   expect_line 304
  run "${get[@]}" "$f/zt100101.dll"
  expect_line 200
  expect_line "$size101 bytes, crc32 $crc101"
  expect_line "ETag: \"$crc101-$(printf '%x' "$size101")\""
  expect_line "Cache-Control: public, max-age=10"
  expect_match '^Last-Modified: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT$'
  local etag modified
  etag=$(sed -n 's/^ETag: //p' <<<"$out")
  modified=$(sed -n 's/^Last-Modified: //p' <<<"$out")
  local header want
  while IFS='|' read -r header want; do
    run "${get[@]}" "$f/zt100101.dll" "$header"
    if [ "$(head -n 1 <<<"$out")" = "$want" ]; then pass; else fail "$header was answered $(head -n 1 <<<"$out"), not $want" "$out"; fi
  done <<EOF2
If-None-Match=$etag|304
If-None-Match="00000000-1", $etag|304
If-None-Match=W/$etag|304
If-None-Match=*|304
If-None-Match="00000000-1"|200
If-Modified-Since=$modified|304
If-Modified-Since=Thu, 01 Jan 1970 00:00:00 GMT|200
METHOD=POST|405
EOF2
  run "${get[@]}" "$f/zt100101.dll" METHOD=HEAD
  expect_line 200; expect_line "Content-Length: $size101"; expect_line "0 bytes, crc32 00000000"
  # Each range against the bytes of the file (the live one is the snapshot's: no build since).
  local table=$mirror/ZT11/zt822013/zt100101.dll range first last
  while read -r range first last; do
    run "${get[@]}" "$f/zt100101.dll" "Range=$range"
    want=$(python3 -c 'import sys,zlib; d=open(sys.argv[1],"rb").read()[int(sys.argv[2]):int(sys.argv[3])+1]; print("%d bytes, crc32 %08x" % (len(d), zlib.crc32(d)))' "$table" "$first" "$last")
    expect_line 206; expect_line "Content-Range: bytes $first-$last/$size101"; expect_line "$want"
  done <<EOF2
bytes=0-9 0 9
bytes=10- 10 $((size101 - 1))
bytes=-5 $((size101 - 5)) $((size101 - 1))
bytes=7-99999999999 7 $((size101 - 1))
EOF2
  run "${get[@]}" "$f/zt100101.dll" "Range=bytes=$size101-";           expect_line 416; expect_line "Content-Range: bytes */$size101"
  run "${get[@]}" "$f/zt100101.dll" "Range=bytes=0-1,4-5";             expect_line 200; expect_line "$size101 bytes, crc32 $crc101"
  run "${get[@]}" "$f/zt100101.dll" "Range=bytes=0-9" "If-Range=\"00000000-1\""; expect_line 200
  run "${get[@]}" "$f/zt100101.dll" "Range=bytes=0-9" "If-Range=$etag"; expect_line 206
  run "${get[@]}" "$q&zt400002=2.6.1207.000000&zt400003=0"
  run "${get[@]}" "/files/zt822015/zt100pkg-2.6.1208"
  expect_line 200; expect_line "Cache-Control: public, max-age=31536000, immutable"

  begin "connections that send nothing delay no other client and are closed after the head's limit"
  run "$KDXHTTP" idle "127.0.0.1:${url##*:}" 64 "$q&zt400002=2.6.1207.000000&zt400003=0"
  expect_line 200; expect_line "0 told to come back"; expect_line "64 closed by the server"

  begin "a stalled standard output stops no answer"
  mkfifo "$s/stdout.fifo"
  exec 7<>"$s/stdout.fifo"
  timeout 600 "${run_prefix[@]}" "$KDXHOST" --dir "$mdir" serve --listen 127.0.0.1:0 --access-log \
    >"$s/stdout.fifo" 2>"$s/stalled.err" </dev/null &
  local stalled_pid=$! first_line stalled_port
  servers+=("$stalled_pid")
  read -r -t 60 first_line <&7
  stalled_port=$(tr -d '\r' <<<"$first_line" | sed -nE 's#^serving .* on http://127\.0\.0\.1:([0-9]+)$#\1#p')
  # Far more lines than a pipe holds; nothing reads them.
  run "$KDXHTTP" repeat "127.0.0.1:$stalled_port" 3000 "$q&zt400002=2.6.1207.000000&zt400003=0"
  expect_line "3000 answered 200"
  stop_server "$stalled_pid"
  exec 7<&-

  if ! $under_wine; then
    begin "over its capacity the mirror answers 503 with Retry-After at once"
    start_server "$s/small.log" bash -c 'ulimit -n 200 && exec "$@"' - "$KDXHOST" --dir "$mdir" serve --listen 127.0.0.1:0 || return
    local small_pid=$server_pid
    run "$KDXHTTP" idle "127.0.0.1:$server_port" 80 "$q&zt400002=2.6.1207.000000&zt400003=0"
    expect_line 503; expect_line "16 told to come back"; expect_line "64 closed by the server"
    run "$KDXHTTP" get "127.0.0.1:$server_port" "$q&zt400002=2.6.1207.000000&zt400003=0"
    expect_line 200
    stop_server "$small_pid"
  fi

  begin "a mirror built anew forgets what it listed and serves the new files"
  run "${get[@]}" "$q&zt400002=2.6.1207.000000&zt400003=0"
  printf 'image 120 2.6.1209 2.6.1209\n  append 120 0 0xF0000001\nend\n' >"$s/u1209.txt"
  pack image "$(native "$s/u1209.txt")" -o "$(native "$s/recv/1209/zt100120.dll.2.6.1209")"
  pack record "$(native "$s/recv/1209/zt100170.dll")" --version 2.6.1209 --base 2.6.1200
  host --dir "$mdir" build "$(native "$s/recv/1209/zt100120.dll.2.6.1209")" "$(native "$s/recv/1209/zt100170.dll")"
  run "${get[@]}" "/files/zt822015/zt100pkg-2.6.1208";     expect_line 404
  run "${get[@]}" "$f/zt100101.dll";                       expect_line 404
  run "${get[@]}" "$q&zt400002=2.6.1100.000000&zt400003=0"; expect_line 200   # the full list
  run "${get[@]}" "$f/zt100101.dll";                       expect_line 200
  run "${get[@]}" "$q&zt400002=2.6.1208.000000&zt400003=0"
  expect_match '^zt822012/2\.6\.1209/zt100120\.dll\.2\.6\.1209 [0-9]+ [0-9a-f]{8}$'
  host --dir "$(native "$s/next")" update --server "$url"
  expect_rc 0
  expect_line "data version after: 2.6.1209.000000"

  begin "a mirror built while 16 clients download serves old or new files, never a mix"
  cp -r "$mirror/ZT11/zt822013" "$s/tables-1209"
  printf 'image 139 2.6.1210 2.6.1210\n  append 139 0 0xF0000001\nend\n' >"$s/u1210.txt"
  mkdir -p "$s/recv/1210"
  pack image "$(native "$s/u1210.txt")" -o "$(native "$s/recv/1210/zt100139.dll.2.6.1210")"
  pack record "$(native "$s/recv/1210/zt100170.dll")" --version 2.6.1210 --base 2.6.1200
  # Natively the build's renames are slowed, as on a slow disk, so the clients overlap them.
  local slow=()
  if ! $under_wine && [ -n "${KDXSLOW:-}" ]; then
    slow=(env "LD_PRELOAD=$KDXSLOW" KDX_SLOW_RENAME_MS=15 "ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0")
  fi
  local i pids=()
  for i in $(seq 1 16); do
    install_store "$s/racer$i" "$s/origin"
    pack record "$(native "$s/racer$i/ZT11/zt822013/zt100170.dll")" --version 2.6.1205 --base 2.6.1200 --failed 3 --force
    "${run_prefix[@]}" "$KDXHOST" --dir "$(native "$s/racer$i")" update --server "$url" >"$s/racer$i.log" 2>&1 </dev/null &
    pids+=($!)
  done
  run "${slow[@]}" "$KDXHOST" --dir "$mdir" build "$(native "$s/recv/1210/zt100139.dll.2.6.1210")" "$(native "$s/recv/1210/zt100170.dll")"
  expect_rc 0
  for i in $(seq 1 16); do wait "${pids[$((i - 1))]}"; done
  for i in $(seq 1 16); do
    local state
    state=$(store_state "$s/racer$i")
    case "$state" in
      "2.6.1209.000000 0") differ=$(tables_differ "$s/racer$i/ZT11/zt822013" "$s/tables-1209") ;;
      "2.6.1210.000000 0") differ=$(tables_differ "$s/racer$i/ZT11/zt822013" "$mirror/ZT11/zt822013") ;;
      "2.6.1205.000000 3") differ=$(tables_differ "$s/racer$i/ZT11/zt822013" "$s/origin/zt822013")
                           tr -d '\r' <"$s/racer$i.log" | grep -q '; nothing built$' || differ="no refusal in its output" ;;
      *) differ="state '$state'" ;;
    esac
    if [ -z "$differ" ]; then pass; else fail "client $i holds a mix" "$differ$(cat "$s/racer$i.log")"; fi
    expect_no_download_left "$s/racer$i"
  done

  if ! $under_wine && [ -n "${KDXSLOW:-}" ]; then
    begin "after a build killed between its renames the mirror serves nothing torn, and the recovered store again"
    run "${get[@]}" "$q&zt400002=2.6.1100.000000&zt400003=0";  expect_line 200
    printf 'image 120 2.6.1211 2.6.1211\n  append 120 0 0xF0000002\nend\n' >"$s/u1211.txt"
    mkdir -p "$s/recv/1211"
    pack image "$(native "$s/u1211.txt")" -o "$s/recv/1211/zt100120.dll.2.6.1211"
    pack record "$s/recv/1211/zt100170.dll" --version 2.6.1211 --base 2.6.1200
    env "LD_PRELOAD=$KDXSLOW" KDX_SLOW_RENAME_MS=400 "KDX_SLOW_RENAME_WHILE=$mirror/ZT11/backup/build.marker" "ASAN_OPTIONS=${ASAN_OPTIONS:-}:verify_asan_link_order=0" \
      "$KDXHOST" --dir "$mdir" build "$s/recv/1211/zt100120.dll.2.6.1211" "$s/recv/1211/zt100170.dll" >/dev/null 2>&1 &
    local builder=$! tries
    for tries in $(seq 1 200); do [ -e "$mirror/ZT11/backup/build.marker" ] && break; sleep 0.05; done
    sleep 0.5
    kill -9 "$builder"; wait "$builder" 2>/dev/null
    if [ -e "$mirror/ZT11/backup/build.marker" ]; then pass; else fail "the build was not cut off while its marker stood"; fi
    sleep 1   # the refresher looks four times a second
    run "${get[@]}" "$q&zt400002=2.6.1100.000000&zt400003=0";  expect_line 503; expect_line "Retry-After: 5"
    run "${get[@]}" "$f/zt100101.dll";                         expect_line 503
    # Loading the library in a process of its own recovers the store; the mirror serves it again.
    host --dir "$mdir" version
    if [ -e "$mirror/ZT11/backup/build.marker" ]; then fail "the store was not recovered"; else pass; fi
    sleep 1
    install_store "$s/after-kill" "$s/origin"
    host --dir "$(native "$s/after-kill")" update --server "$url"
    expect_rc 0
    expect_line "data version after: 2.6.1210.000000"
    differ=$(tables_differ "$s/after-kill/ZT11/zt822013" "$mirror/ZT11/zt822013")
    if [ -z "$differ" ]; then pass; else fail "tables differ from the recovered mirror's" "$differ"; fi
  fi
  stop_server "$mirror_pid"

  begin "a hostile server's list names are refused before anything is downloaded"
  install_store "$s/victim" "$s/origin"
  local vdir state0 listed
  vdir=$(native "$s/victim")
  state0=$(store_state "$s/victim")
  for listed in "../zt100pkg-2.6.1206" "zt822015/../../zt100pkg-2.6.1206" "/tmp/zt100pkg-2.6.1206" \
              "zt822015\\zt100pkg-2.6.1206" "C:/zt100pkg-2.6.1206" "zt822015//zt100pkg-2.6.1206" \
              "./zt100pkg-2.6.1206" "zt822015/zt100pkg 2.6.1206" "zt822015/a:b"; do
    start_server "$s/hostile.log" "$KDXHTTP" serve 127.0.0.1:0 "$(native "$mirror/ZT11")" "name=$listed" \
      zt822015/zt100pkg-2.6.1208 zt822013/zt100170.dll || continue
    host --dir "$vdir" update --server "http://127.0.0.1:$server_port"
    stop_server "$server_pid"
    expect_nothing_built "$s/victim" "$state0" "refused the list"
  done
  if compgen -G "$s/zt100pkg*" >/dev/null || [ -e /tmp/zt100pkg-2.6.1206 ]; then fail "a file was written outside"; else pass; fi

  begin "a damaged, short, long or stalled download builds nothing"
  local mode text
  for mode in "crc:CRC-32 [0-9a-f]{8} where the list says" "short:receive" "long:receive: body limit exceeded" \
              "stall:no progress for 2 s" "stall-list:the list: no progress for 2 s"; do
    text=${mode#*:}
    mode=${mode%%:*}
    start_server "$s/hostile.log" "$KDXHTTP" serve 127.0.0.1:0 "$(native "$mirror/ZT11")" "$mode" \
      zt822015/zt100pkg-2.6.1208 zt822013/zt100170.dll || continue
    local started=$SECONDS
    host --dir "$vdir" update --server "http://127.0.0.1:$server_port" --timeout 2
    stop_server "$server_pid"
    expect_nothing_built "$s/victim" "$state0" "$text"
    if [ $((SECONDS - started)) -lt 30 ]; then pass; else fail "$mode: the client took $((SECONDS - started)) s"; fi
  done

  begin "a list of the information record alone is refused"
  start_server "$s/hostile.log" "$KDXHTTP" serve 127.0.0.1:0 "$(native "$mirror/ZT11")" honest zt822013/zt100170.dll || return
  host --dir "$vdir" update --server "http://127.0.0.1:$server_port"
  stop_server "$server_pid"
  expect_nothing_built "$s/victim" "$state0" "the information record alone"

  resume_tests "$s"
  signed_tests "$s"

  begin "update and serve refuse wrong arguments before loading the library"
  host --dir "$vdir" update --server https://127.0.0.1:1;  expect_refusal kdxhost "--server takes http://HOST[:PORT]"
  host --dir "$vdir" update --server http://127.0.0.1:1/x; expect_refusal kdxhost "--server takes http://HOST[:PORT]"
  host --dir "$vdir" update --timeout 0;                   expect_refusal kdxhost "--timeout takes a number of seconds above 0"
  host --dir "$vdir" update --max-time 0;                  expect_refusal kdxhost "--max-time takes a number of seconds above 0"
  host --dir "$vdir" serve --listen localhost:0;           expect_refusal kdxhost "--listen takes a numeric address"
  host --dir "$vdir" serve --listen 127.0.0.1;             expect_refusal kdxhost "--listen takes ADDRESS:PORT"
  host --dir "$vdir" update --server http://127.0.0.1:1 --timeout 2
  expect_nothing_built "$s/victim" "$state0" "the list: connect"
}

# --- Wine keeps to the build tree ------------------------------------------------------------

wine_tests() {
  begin "the Wine programs write nothing outside the build tree"
  local build=$repo/out/
  case "${TMPDIR:-}" in
    "$build"*) pass ;;
    *) fail "TMPDIR is '${TMPDIR:-}', not in $build: the wineserver's folder goes there" ;;
  esac
  case "${FONTCONFIG_FILE:-}" in
    "$build"*) if grep -q "<cachedir>$build" "$FONTCONFIG_FILE" && ! grep -q '<dir' "$FONTCONFIG_FILE"; then pass; else fail "the fontconfig setup names fonts or a cache elsewhere" "$(cat "$FONTCONFIG_FILE")"; fi ;;
    *) fail "FONTCONFIG_FILE is '${FONTCONFIG_FILE:-}', not in $build" ;;
  esac
  case "${WINEDLLOVERRIDES:-}" in
    *winemenubuilder.exe=d*) pass ;;
    *) fail "the menu builder is not off: WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-}" ;;
  esac
  # A fresh prefix, set up as the first test run sets up the build's own, with a home folder of
  # its own: nothing lands in the home folder, and the wineserver's folder is under TMPDIR.
  local home=$scratch/home prefix=$scratch/prefix
  mkdir -p "$home"
  HOME=$home WINEPREFIX=$prefix run "$KDXPACK" --help
  expect_rc 0
  HOME=$home WINEPREFIX=$prefix wineserver -k >/dev/null 2>&1
  if [ -z "$(ls -A "$home")" ]; then pass; else fail "Wine wrote into the home folder" "$(cd "$home" && find . | head)"; fi
  if compgen -G "$TMPDIR/wine-*/server-*" >/dev/null; then pass; else fail "no wineserver folder under $TMPDIR"; fi
}

case "$group" in
  pack) pack_tests ;;
  verify) verify_tests ;;
  host) host_tests ;;
  diff) diff_tests ;;
  check) check_tests ;;
  errors) errors_tests ;;
  demo) demo_tests ;;
  http) http_tests ;;
  wine) wine_tests ;;
  *) echo "unknown group $group" >&2; exit 2 ;;
esac

summary "$group"
