#!/usr/bin/env bash
# Compresses every folder below a parent folder (one folder per file class,
# e.g. png, pdf, zip, docs) with oxa-bench in mode 0, once with the format
# stage on and once with --no-format-stage, and prints per class the archive
# size as % of the original, the files the stage kept, its recoded streams
# and the wall seconds of both runs. What follows OXA-BENCH is added to both
# runs (e.g. --intensive, --no-speed).
# Usage: bench/compare_format_stage.sh PARENT [OXA-BENCH] [extra oxa-bench options]
set -euo pipefail

parent=${1:?usage: compare_format_stage.sh PARENT [OXA-BENCH] [options]}
bench=${2:-./build/oxa-bench}
shift $(( $# >= 2 ? 2 : 1 ))
work=$(mktemp -d "${TMPDIR:-/tmp}/oxa-format-stage-XXXXXX")
trap 'rm -rf "$work"' EXIT
oxa_options=(--mode 0 --pack 4 --no-protect --no-verify)

get() { awk -v k="$1" 'index($0, k) == 1 { sub(k " *", ""); print; exit }' "$2"; }

printf '%-16s %-10s %14s %14s %9s %8s %8s %9s\n' class stage original archive '%' files streams seconds
for tree in "$parent"/*/; do
  tree=${tree%/}
  name=$(basename "$tree")
  for stage in on off; do
    extra=()
    [ "$stage" = off ] && extra=(--no-format-stage)
    log="$work/$name.$stage.log"
    rm -f "$work/$name.oxa"
    "$bench" compress "$tree" "$work/$name.oxa" "${oxa_options[@]}" "${extra[@]}" "$@" >"$log"
    original=$(get 'original bytes' "$log")
    archive=$(get 'archive bytes' "$log")
    printf '%-16s %-10s %14s %14s %9s %8s %8s %9s\n' "$name" "$stage" "$original" "$archive" \
      "$(awk -v a="$archive" -v o="$original" 'BEGIN { if (o > 0) printf "%.2f", 100 * a / o; else print "-" }')" \
      "$(get 'structured files' "$log")" "$(get 'format streams' "$log")" "$(get 'elapsed seconds' "$log")"
  done
done
