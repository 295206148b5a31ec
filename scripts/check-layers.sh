#!/usr/bin/env bash
# Fails on an include against the layer order of docs/maintainers.md ("Layers, lowest first: ..."): a
# file of a layer may include headers of its own layer and those below it. Fails as well on an
# operating-system header included outside platform/.
# Usage: scripts/check-layers.sh [SOURCE_ROOT]
set -euo pipefail
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
line=$(grep -m1 '^Layers, lowest first: ' "$root/docs/maintainers.md") || {
  echo "docs/maintainers.md has no line \"Layers, lowest first: ...\"" >&2
  exit 2
}
read -r -a layers <<<"$(sed -e 's/^Layers, lowest first: //' -e 's/<-/ /g' <<<"$line")"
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
