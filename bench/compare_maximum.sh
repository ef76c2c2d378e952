#!/usr/bin/env bash
# Compresses every folder below a parent folder with oxa-bench in mode 0 and
# in Maximum mode (mode 2, one line per variant, the winner and the peak disk
# use of its work directory), and a tar of the same tree with 7z -mx9 (or
# 7zz) where installed; prints sizes and wall seconds.
# Usage: bench/compare_maximum.sh PARENT [OXA-BENCH] [extra oxa-bench options]
set -euo pipefail

parent=${1:?usage: compare_maximum.sh PARENT [OXA-BENCH] [options]}
bench=${2:-./build/oxa-bench}
shift $(( $# >= 2 ? 2 : 1 ))
work=$(mktemp -d "${TMPDIR:-/tmp}/oxa-maximum-XXXXXX")
trap 'rm -rf "$work"' EXIT

row() {  # name bytes wall [note]
  printf '  %-22s %12s bytes  %8.2f s wall  %s\n' "$1" "$2" "$3" "${4:-}"
}

for tree in "$parent"/*/; do
  tree=${tree%/}
  name=$(basename "$tree")
  tar -C "$(dirname "$tree")" -cf "$work/$name.tar" "$name"
  echo "== $name (tar $(stat -c %s "$work/$name.tar") bytes)"

  for mode in 0 2; do
    log="$work/$name.$mode.log"
    "$bench" compress "$tree" "$work/$name.$mode.oxa" --mode "$mode" --no-verify "$@" >"$log"
    get() { awk -v k="$1" 'index($0, k) == 1 { sub(k " *", ""); print; exit }' "$log"; }
    if [ "$mode" = 0 ]; then
      row "oxa mode 0" "$(get 'archive bytes')" "$(get 'elapsed seconds')"
    else
      row "oxa Maximum" "$(get 'archive bytes')" "$(get 'elapsed seconds')" \
          "winner $(get 'winner'); work disk peak $(get 'work disk peak'), variants $(get 'variants sum')"
      awk '/^variant / { sub(/^variant +/, "    "); print }' "$log"
    fi
  done

  seven=$(command -v 7z || command -v 7zz || true)
  if [ -n "$seven" ]; then
    rm -f "$work/$name.7z"
    start=$(date +%s.%N)
    "$seven" a -mx9 "$work/$name.7z" "$work/$name.tar" >/dev/null
    row "$(basename "$seven") -mx9" "$(stat -c %s "$work/$name.7z")" \
        "$(awk -v s="$start" -v e="$(date +%s.%N)" 'BEGIN { print e - s }')"
  else
    echo "  7z not installed"
  fi
  rm -f "$work/$name".*
done
