#!/usr/bin/env bash
# Times two builds of oxa-bench on the same folders: each folder is
# compressed ROUNDS times by each build in turn (A, B, A, B, ...), so that a
# change of the machine's load falls on both, with the same options. Prints
# per folder and build the median wall and CPU seconds, the largest peak
# memory, the archive bytes and the archive's SHA-256 (equal digests: the
# builds wrote the same archive), and B's median wall time as a multiple of
# A's. Speed mode's sizes depend on the load; give --no-speed for archives
# that must be byte-identical. Prints the load average before and after.
# Usage: bench/compare_builds.sh [--rounds N] BENCH-A BENCH-B FOLDER... [-- oxa-bench options]
#   e.g. bench/compare_builds.sh old/build/oxa-bench build/oxa-bench /tmp/wall -- --no-speed
set -euo pipefail

usage='usage: compare_builds.sh [--rounds N] BENCH-A BENCH-B FOLDER... [-- options]'
rounds=3
if [ "${1:-}" = --rounds ]; then rounds=${2:?$usage}; shift 2; fi
a=${1:?$usage}
b=${2:?$usage}
shift 2
folders=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do folders+=("$1"); shift; done
[ "${1:-}" = -- ] && shift
[ ${#folders[@]} -gt 0 ] || { echo "$usage" >&2; exit 2; }
options=(--mode 0 --no-protect "$@")
work=$(mktemp -d "${TMPDIR:-/tmp}/oxa-builds-XXXXXX")
trap 'rm -rf "$work"' EXIT

median() { sort -g | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.3f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }

echo "load before: $(cut -d' ' -f1-3 /proc/loadavg)   options: ${options[*]}"
printf '%-24s %-2s %9s %9s %10s %14s  %s\n' folder "" "wall s" "cpu s" "peak MB" "archive bytes" "archive SHA-256"
for folder in "${folders[@]}"; do
  name=$(basename "$folder")
  for round in $(seq "$rounds"); do
    for side in A B; do
      bench=$a; [ $side = B ] && bench=$b
      archive="$work/$name-$side.oxa"
      rm -f "$archive"
      /usr/bin/time -f '%e %U %S %M' -o "$work/time" "$bench" compress "$folder" "$archive" "${options[@]}" \
        > "$work/out" 2>&1 || { cat "$work/out" >&2; exit 1; }
      read -r wall user system peak < "$work/time"
      echo "$wall" >> "$work/$side.wall"
      awk -v u="$user" -v s="$system" 'BEGIN { print u + s }' >> "$work/$side.cpu"
      echo "$peak" >> "$work/$side.peak"
      stat -c %s "$archive" > "$work/$side.bytes"
      sha256sum "$archive" | cut -d' ' -f1 > "$work/$side.sha"
    done
  done
  for side in A B; do
    printf '%-24s %-2s %9s %9s %10s %14s  %s\n' "$name" $side "$(median < "$work/$side.wall")" \
      "$(median < "$work/$side.cpu")" "$(sort -n "$work/$side.peak" | tail -n 1 | awk '{ printf "%.0f", $1 / 1024 }')" \
      "$(cat "$work/$side.bytes")" "$(cat "$work/$side.sha")"
  done
  awk -v a="$(median < "$work/A.wall")" -v b="$(median < "$work/B.wall")" \
    'BEGIN { printf "%-24s B/A wall %.2fx\n", "", (a > 0 ? b / a : 0) }'
  rm -f "$work"/A.* "$work"/B.*
done
echo "load after: $(cut -d' ' -f1-3 /proc/loadavg)"
