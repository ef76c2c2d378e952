#!/usr/bin/env bash
# Compresses every folder below a parent folder (one folder per file class,
# e.g. png, pdf, zip, docs, tensors) with oxa-bench in mode 0, once with a
# stage on and once with it switched off (--no-STAGE-stage), and prints per
# class the archive size as % of the original, the files the stage kept, its
# streams or records and the wall seconds of both runs. The stage is format
# (the default), tensor, text, pcm, raster or video; only the format and the
# tensor stage report files and streams (the others print -). What follows
# OXA-BENCH is added to both runs (e.g. --intensive, --no-speed).
# Usage: bench/compare_stage.sh [--stage STAGE] PARENT [OXA-BENCH] [extra oxa-bench options]
set -euo pipefail

stage_name=format
if [ "${1:-}" = --stage ]; then
  stage_name=${2:?usage: compare_stage.sh [--stage STAGE] PARENT [OXA-BENCH] [options]}
  shift 2
fi
case "$stage_name" in
  format) files_key='structured files'; streams_key='format streams' ;;
  tensor) files_key='tensor files'; streams_key='tensor records' ;;
  text|pcm|raster|video) files_key=''; streams_key='' ;;
  *) echo "unknown stage $stage_name" >&2; exit 2 ;;
esac
parent=${1:?usage: compare_stage.sh [--stage STAGE] PARENT [OXA-BENCH] [options]}
bench=${2:-./build/oxa-bench}
shift $(( $# >= 2 ? 2 : 1 ))
work=$(mktemp -d "${TMPDIR:-/tmp}/oxa-$stage_name-stage-XXXXXX")
trap 'rm -rf "$work"' EXIT
oxa_options=(--mode 0 --pack 4 --no-protect --no-verify)

get() {
  if [ -z "$1" ]; then echo -; return; fi
  awk -v k="$1" 'index($0, k) == 1 { sub(k " *", ""); print; exit }' "$2"
}

printf '%-16s %-10s %14s %14s %9s %8s %8s %9s\n' class stage original archive '%' files streams seconds
for tree in "$parent"/*/; do
  tree=${tree%/}
  name=$(basename "$tree")
  for stage in on off; do
    extra=()
    [ "$stage" = off ] && extra=("--no-$stage_name-stage")
    log="$work/$name.$stage.log"
    rm -f "$work/$name.oxa"
    "$bench" compress "$tree" "$work/$name.oxa" "${oxa_options[@]}" "${extra[@]}" "$@" >"$log"
    original=$(get 'original bytes' "$log")
    archive=$(get 'archive bytes' "$log")
    printf '%-16s %-10s %14s %14s %9s %8s %8s %9s\n' "$name" "$stage" "$original" "$archive" \
      "$(awk -v a="$archive" -v o="$original" 'BEGIN { if (o > 0) printf "%.2f", 100 * a / o; else print "-" }')" \
      "$(get "$files_key" "$log")" "$(get "$streams_key" "$log")" "$(get 'elapsed seconds' "$log")"
  done
done
