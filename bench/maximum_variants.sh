#!/usr/bin/env bash
# Maximum mode (mode 2) on one tree beside each of its variants run alone:
# variants 1 to 7 as mode-0 runs with the switches each one drops (cumulative,
# as Maximum builds them), variant 8 as a mode-1 run with those switches.
# Prints Maximum's own variant lines and its wall seconds, then per variant
# run alone its archive bytes and wall seconds, their sum and Maximum's time
# as % of the sum. A variant Maximum skips under the given options is not run
# alone either. What follows OXA-BENCH goes to every run (e.g. --no-protect);
# every run is without verification, as Maximum's variants are.
# Usage: bench/maximum_variants.sh TREE [OXA-BENCH] [extra oxa-bench options]
set -euo pipefail

tree=${1:?usage: maximum_variants.sh TREE [OXA-BENCH] [options]}
bench=${2:-./build/oxa-bench}
shift $(( $# >= 2 ? 2 : 1 ))
extra=("$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/oxa-maximum-variants-XXXXXX")
trap 'rm -rf "$work"' EXIT

get() { awk -v k="$1" 'index($0, k) == 1 { sub(k " *", ""); print; exit }' "$2"; }
given() {  # true when every named switch is among the extra options
  local s e found
  for s in "$@"; do
    found=no
    for e in "${extra[@]}"; do [ "$e" = "$s" ] && found=yes; done
    [ "$found" = yes ] || return 1
  done
}

"$bench" compress "$tree" "$work/maximum.oxa" --mode 2 --no-verify "${extra[@]}" >"$work/maximum.log"
maximum_seconds=$(get 'elapsed seconds' "$work/maximum.log")
echo "== $(basename "$tree"): original $(get 'original bytes' "$work/maximum.log") bytes"
printf '  %-40s %12s bytes  %8s s wall  winner %s\n' "Maximum" "$(get 'archive bytes' "$work/maximum.log")" \
  "$maximum_seconds" "$(get 'winner' "$work/maximum.log")"
awk '/^variant / { sub(/^variant +/, "    "); print }' "$work/maximum.log"
rm -f "$work/maximum.oxa"

# label | switches this variant runs with (added to those of the earlier
# ones) | switches after which Maximum skips it
variants=(
  "1 OXA-10 Tensoroptimierung||--no-tensor-optimization;--no-tensor-stage;--basic"
  "2 OXA-9 Text/PCM/Raster|--no-tensor-optimization|--no-text-stage --no-pcm-stage --no-raster-stage;--basic"
  "3 OXA-8 Videostufe|--no-text-stage --no-pcm-stage --no-raster-stage|--no-video-stage;--basic"
  "4 OXA-7 Tensorstufe|--no-video-stage|--no-tensor-stage;--basic"
  "5 OXA-6 mit Formatstufe|--no-tensor-stage|--no-format-stage;--basic"
  "6 OXA-5 optimiert|--no-format-stage|--basic"
  "7 OXA-2 Basis / Deduplizierung|--basic|"
  "8 direkte Kompression|--mode 1|"
)
switches=()
sum=0
echo "  variants alone:"
for row in "${variants[@]}"; do
  IFS='|' read -r label add skip <<<"$row"
  read -r -a more <<<"$add"
  switches+=("${more[@]}")
  skipped=no
  IFS=';' read -r -a skip_sets <<<"$skip"
  for set in "${skip_sets[@]}"; do
    read -r -a names <<<"$set"
    [ "${#names[@]}" -gt 0 ] && given "${names[@]}" && skipped=yes
  done
  if [ "$skipped" = yes ]; then
    printf '    %-38s not built under these options\n' "$label"
    continue
  fi
  mode=(--mode 0)
  [ "${label%% *}" = 8 ] && mode=()
  log="$work/variant.log"
  "$bench" compress "$tree" "$work/variant.oxa" "${mode[@]}" --no-verify "${switches[@]}" "${extra[@]}" >"$log"
  seconds=$(get 'elapsed seconds' "$log")
  sum=$(awk -v s="$sum" -v t="$seconds" 'BEGIN { print s + t }')
  printf '    %-38s %12s bytes  %8s s wall  (%s)\n' "$label" "$(get 'archive bytes' "$log")" "$seconds" \
    "${switches[*]:-default switches}"
  rm -f "$work/variant.oxa"
done
awk -v m="$maximum_seconds" -v s="$sum" \
  'BEGIN { printf "  sum of the variants alone %.3f s; Maximum %.3f s = %.1f%% of the sum\n", s, m, 100 * m / s }'
