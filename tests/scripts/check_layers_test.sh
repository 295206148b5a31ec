#!/usr/bin/env bash
# scripts/check-layers.sh on small trees made here: the order is read from cmake/layers.cmake,
# the maintainer's line must state it (docs/maintainers.md, else README.md), and an upward
# include or an OS header outside platform/ is refused.
set -uo pipefail
check=$(cd "$(dirname "$0")/../.." && pwd)/scripts/check-layers.sh
scratch=$(mktemp -d "${TMPDIR:-/tmp}/kdx-layers-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failures=0
passes=0

# A tree of three layers, lowest first a <- b <- c, each with one file.
make_tree() {
  rm -rf "$scratch/t" && mkdir -p "$scratch/t/cmake" "$scratch/t/docs" "$scratch/t/a" "$scratch/t/b" "$scratch/t/c"
  echo 'set(KDX_LAYER_ORDER a b c)' >"$scratch/t/cmake/layers.cmake"
  printf '# Map\n\nLayers, lowest first: a <- b <- c\n' >"$scratch/t/docs/maintainers.md"
  echo '#include "a/x.h"' >"$scratch/t/b/y.cpp"
  echo '#include "b/y.h"' >"$scratch/t/c/z.cpp"
}

# expect NAME RC [TEXT]: the check on the tree answers RC, and its output holds TEXT.
expect() {
  local name=$1 want=$2 text=${3:-}
  local out rc
  out=$(bash "$check" "$scratch/t" 2>&1)
  rc=$?
  if [[ $rc -ne $want ]] || [[ -n $text && $out != *"$text"* ]]; then
    echo "FAIL $name: exit $rc (wanted $want), output: $out"
    failures=$((failures + 1))
  else
    passes=$((passes + 1))
  fi
}

make_tree
expect "a kept order passes" 0 "layer order kept: a b c"

make_tree
echo '#include "c/z.h"' >>"$scratch/t/a/x.cpp"
expect "an upward include fails" 1 "a/ includes c/ (above it)"

make_tree
echo '#include <unistd.h>' >"$scratch/t/b/os.cpp"
expect "an OS header outside platform/ fails" 1 "operating-system header outside platform/"

make_tree
printf 'Layers, lowest first: a <- c <- b\n' >"$scratch/t/docs/maintainers.md"
expect "a map stating another order fails" 1 "docs/maintainers.md states another layer order"

make_tree
printf 'Layers, lowest first: a <- b\n' >"$scratch/t/docs/maintainers.md"
expect "a map missing a layer fails" 1 "states another layer order"

make_tree
rm "$scratch/t/docs/maintainers.md"
printf 'Layers, lowest first: a <- b <- c\n' >"$scratch/t/README.md"
expect "the README's line serves where docs/ has none" 0 "layer order kept"

make_tree
printf 'Layers, lowest first: b <- a <- c\n' >"$scratch/t/README.md"
printf 'No order here.\n' >"$scratch/t/docs/maintainers.md"
expect "the README's line is checked where the map has none" 1 "README.md states another layer order"

make_tree
printf 'No order here.\n' >"$scratch/t/docs/maintainers.md"
expect "no line anywhere fails" 2 "has a line"

make_tree
echo '# nothing' >"$scratch/t/cmake/layers.cmake"
expect "no order in cmake/layers.cmake fails" 2 "cmake/layers.cmake has no line"

make_tree
echo 'set(KDX_LAYER_ORDER a c b)' >"$scratch/t/cmake/layers.cmake"
expect "reordering the build's list alone fails against the map" 1 "states another layer order"

echo "$passes passed, $failures failed"
((failures == 0))
