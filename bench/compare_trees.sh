#!/usr/bin/env bash
# Compresses every folder below a parent folder with oxa-bench in mode 0, once
# with the parallel pack writer and once with --no-parallel, and, on a tar of
# the same tree, with xz -9e, 7z -mx9 -mmt8, zstd -19 --long and zpaq -m4 (each
# where installed), and prints sizes, wall and CPU seconds with their ratio
# (the cores used on average), OXA's peak memory beside its budget, how much
# slower the serial writer is, and OXA's extraction speed.
# The oxa-bench options are given explicitly: mode 0, 4 MiB packs, no
# verification read; what follows OXA-BENCH is added to both OXA runs.
# The machine's load is printed with every tree: on a shared machine the
# ratios say little unless it is low.
# Usage: bench/compare_trees.sh PARENT [OXA-BENCH] [extra oxa-bench options]
set -euo pipefail

parent=${1:?usage: compare_trees.sh PARENT [OXA-BENCH] [options]}
bench=${2:-./build/oxa-bench}
shift $(( $# >= 2 ? 2 : 1 ))
work=$(mktemp -d "${TMPDIR:-/tmp}/oxa-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT

# Runs a shell command line, prints "<wall> <cpu>" seconds of it.
timed() {
  /usr/bin/time -f '%e %U %S' -o "$work/time" sh -c "$1" >/dev/null 2>&1
  awk '{ printf "%.2f %.2f", $1, $2 + $3 }' "$work/time"
}

row() {  # name bytes wall cpu [note]
  local ratio
  ratio=$(awk -v w="$3" -v c="$4" 'BEGIN { if (w + 0 > 0) printf "%.2f", c / w; else print "-" }')
  printf '  %-22s %12s bytes  %8.2f s wall  %8.2f s cpu  %5s cpu/wall  %s\n' \
    "$1" "$2" "$3" "$4" "$ratio" "${5:-}"
}

sevenzip=$(command -v 7zz || command -v 7z || true)
oxa_options=(--mode 0 --pack 4 --protect --no-verify)  # the window's archive, its verification read left out

for tree in "$parent"/*/; do
  tree=${tree%/}
  name=$(basename "$tree")
  tar -C "$(dirname "$tree")" -cf "$work/$name.tar" "$name"
  original=$(stat -c %s "$work/$name.tar")
  echo "== $name (tar $original bytes)"
  echo "   load average $(uptime | sed 's/.*load average: //')"

  log="$work/$name.log"
  "$bench" compress "$tree" "$work/$name.oxa" "${oxa_options[@]}" "$@" >"$log"
  get() { awk -v k="$1" 'index($0, k) == 1 { sub(k " *", ""); print; exit }' "$2"; }
  wall=$(get 'elapsed seconds' "$log")
  row "oxa mode 0" "$(get 'archive bytes' "$log")" "$wall" "$(get 'cpu seconds' "$log")" \
      "$(get 'threads' "$log") threads, peak $(get 'peak memory' "$log" | awk '{print $1}') of budget $(get 'memory budget' "$log" | awk '{print $1}')"
  slog="$work/$name.serial.log"
  rm -f "$work/$name.serial.oxa"
  "$bench" compress "$tree" "$work/$name.serial.oxa" "${oxa_options[@]}" --no-parallel "$@" >"$slog"
  swall=$(get 'elapsed seconds' "$slog")
  row "oxa --no-parallel" "$(get 'archive bytes' "$slog")" "$swall" "$(get 'cpu seconds' "$slog")" \
      "$(awk -v s="$swall" -v p="$wall" 'BEGIN { printf "%.2fx the parallel wall time", s / p }')"
  rm -f "$work/$name.serial.oxa"
  xlog="$work/$name.extract.log"
  "$bench" extract "$work/$name.oxa" "$work/$name.out" >"$xlog"
  xs=$(awk '/^elapsed seconds/ {print $3}' "$xlog")
  awk -v s="$xs" -v b="$(get 'original bytes' "$log")" \
    'BEGIN { printf "  %-22s %8.2f s wall  %8.1f MB/s\n", "oxa extract", s, b / s / 1e6 }'
  rm -rf "$work/$name.out"

  if command -v xz >/dev/null; then
    t=$(timed "xz -9e -T1 -c '$work/$name.tar' > '$work/$name.tar.xz'")
    row "xz -9e" "$(stat -c %s "$work/$name.tar.xz")" $t
  fi
  if [ -n "$sevenzip" ]; then
    rm -f "$work/$name.7z"
    t=$(timed "'$sevenzip' a -mx9 -mmt8 '$work/$name.7z' '$work/$name.tar'")
    row "7z -mx9 -mmt8" "$(stat -c %s "$work/$name.7z")" $t
  fi
  if command -v zstd >/dev/null; then
    t=$(timed "zstd -19 --long -q -f '$work/$name.tar' -o '$work/$name.tar.zst'")
    row "zstd -19 --long" "$(stat -c %s "$work/$name.tar.zst")" $t
  fi
  if command -v zpaq >/dev/null; then
    rm -f "$work/$name.zpaq"
    t=$(timed "zpaq a '$work/$name.zpaq' '$work/$name.tar' -m4")
    row "zpaq -m4" "$(stat -c %s "$work/$name.zpaq")" $t
  fi
  rm -f "$work/$name".*
done
