#!/usr/bin/env bash
# Compresses every folder below a parent folder with oxa-bench in mode 0 and,
# on a tar of the same tree, with xz -9e, 7z -mx9, zstd -19 --long and
# zpaq -m4 (each where installed), and prints sizes, wall and CPU seconds,
# OXA's peak memory beside its budget, and OXA's extraction speed.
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
  printf '  %-22s %12s bytes  %8.2f s wall  %8.2f s cpu  %s\n' "$1" "$2" "$3" "$4" "${5:-}"
}

for tree in "$parent"/*/; do
  tree=${tree%/}
  name=$(basename "$tree")
  tar -C "$(dirname "$tree")" -cf "$work/$name.tar" "$name"
  original=$(stat -c %s "$work/$name.tar")
  echo "== $name (tar $original bytes)"

  log="$work/$name.log"
  "$bench" compress "$tree" "$work/$name.oxa" --mode 0 --pack 4 --protect --no-verify "$@" >"$log"  # the window's archive, its verification read left out
  get() { awk -v k="$1" 'index($0, k) == 1 { sub(k " *", ""); print; exit }' "$log"; }
  row "oxa mode 0" "$(get 'archive bytes')" "$(get 'elapsed seconds')" "$(get 'cpu seconds')" \
      "peak $(get 'peak memory' | awk '{print $1}') of budget $(get 'memory budget' | awk '{print $1}')"
  xlog="$work/$name.extract.log"
  "$bench" extract "$work/$name.oxa" "$work/$name.out" >"$xlog"
  xs=$(awk '/^elapsed seconds/ {print $3}' "$xlog")
  awk -v s="$xs" -v b="$(get 'original bytes')" \
    'BEGIN { printf "  %-22s %8.2f s wall  %8.1f MB/s\n", "oxa extract", s, b / s / 1e6 }'
  rm -rf "$work/$name.out"

  if command -v xz >/dev/null; then
    t=$(timed "xz -9e -T1 -c '$work/$name.tar' > '$work/$name.tar.xz'")
    row "xz -9e" "$(stat -c %s "$work/$name.tar.xz")" $t
  fi
  if command -v 7z >/dev/null; then
    rm -f "$work/$name.7z"
    t=$(timed "7z a -mx9 '$work/$name.7z' '$work/$name.tar'")
    row "7z -mx9" "$(stat -c %s "$work/$name.7z")" $t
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
