#!/usr/bin/env bash
# Fails on an include against the layer order of cmake/layers.cmake: a file of a layer may
# include headers of its own layer and those below it. Fails as well on an operating-system
# header included outside platform/, and when the maintainer's map (its line "Layers, lowest
# first: ..." in docs/maintainers.md, or in README.md where the map has none) states another
# order than the build's.
# Usage: scripts/check-layers.sh [SOURCE_ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
order_file=$root/cmake/layers.cmake
read -r -a layers <<<"$(sed -n -E 's/^[[:space:]]*set\(KDX_LAYER_ORDER[[:space:]]+([a-z_ ]+)\)[[:space:]]*$/\1/p' \
                           "$order_file" 2>/dev/null || true)"
if ((${#layers[@]} == 0)); then
  echo "cmake/layers.cmake has no line \"set(KDX_LAYER_ORDER layer ...)\"" >&2
  exit 2
fi

doc=
for candidate in docs/maintainers.md README.md; do
  if [[ -f $root/$candidate ]] && grep -q '^Layers, lowest first: ' "$root/$candidate"; then
    doc=$candidate
    break
  fi
done
if [[ -z $doc ]]; then
  echo "neither docs/maintainers.md nor README.md has a line \"Layers, lowest first: ...\"" >&2
  exit 2
fi
stated=$(grep -m1 '^Layers, lowest first: ' "$root/$doc")
expected="Layers, lowest first: $(sed -e 's/ / <- /g' <<<"${layers[*]}")"
if [[ $stated != "$expected" ]]; then
  echo "$doc states another layer order than cmake/layers.cmake:" >&2
  echo "  $doc:               $stated" >&2
  echo "  cmake/layers.cmake: $expected" >&2
  exit 1
fi

declare -A rank
for i in "${!layers[@]}"; do rank[${layers[$i]}]=$i; done

os_headers='windows\.h|winbase\.h|shlwapi\.h|rpc\.h|io\.h|unistd\.h|fcntl\.h|dirent\.h|dlfcn\.h|pthread\.h|sys/[a-z_]+\.h'
faults=0
for layer in "${layers[@]}"; do
  [[ -d $root/$layer ]] || { echo "layer folder $layer/ is missing" >&2; faults=1; continue; }
  while IFS=: read -r file number text; do
    target=$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([a-z_]+)\/.*/\1/' <<<"$text")
    if [[ -n ${rank[$target]+set} ]] && ((rank[$target] > rank[$layer])); then
      echo "${file#"$root"/}:$number: $layer/ includes $target/ (above it): $text"
      faults=1
    fi
  done < <(grep -rnH -E '^[[:space:]]*#[[:space:]]*include[[:space:]]*"[a-z_]+/' "$root/$layer" \
             --include='*.h' --include='*.cpp' || true)
  if [[ $layer != platform ]]; then
    while IFS= read -r hit; do
      echo "${hit#"$root"/}: operating-system header outside platform/"
      faults=1
    done < <(grep -rnH -E "^[[:space:]]*#[[:space:]]*include[[:space:]]*<($os_headers)>" "$root/$layer" \
               --include='*.h' --include='*.cpp' || true)
  fi
done
if ((faults)); then
  echo "includes against the layer order: ${layers[*]}" >&2
  exit 1
fi
echo "layer order kept: ${layers[*]}"
