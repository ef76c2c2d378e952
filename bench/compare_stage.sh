#!/usr/bin/env bash
# Compresses every folder below a parent folder (one folder per file class,
# e.g. png, pdf, zip, docs, tensors) with oxa-bench in mode 0, once with a
# stage on and once with it switched off (--no-STAGE-stage), and prints per
# class the archive size as % of the original, the files the stage kept, its
# streams or records and the wall seconds of both runs. The stage is format
# (the default), tensor, text, pcm, raster, video, or special: the text, PCM
# and raster stages together (off: all three switches; files as
# text/pcm/raster). Only the format, tensor and special stages report files,
# only the first two streams (the others print -). What follows OXA-BENCH is
# added to both runs (e.g. --intensive, --no-speed).
#   --beside   also per class: 7zz a -mx9, xz -9e and bzip3 of a tar of the
#              class, and flac -8 and wavpack -hh summed over its WAV and AIFF
#              files (with the rest of the class as xz -9e of a tar of it when
#              the class holds other files)
# Usage: bench/compare_stage.sh [--stage STAGE] [--beside] PARENT [OXA-BENCH] [extra oxa-bench options]
set -euo pipefail

usage='usage: compare_stage.sh [--stage STAGE] [--beside] PARENT [OXA-BENCH] [options]'
stage_name=format
beside=false
while [ $# -gt 0 ]; do
  case $1 in
    --stage) stage_name=${2:?$usage}; shift 2 ;;
    --beside) beside=true; shift ;;
    *) break ;;
  esac
done
off=("--no-$stage_name-stage")
case "$stage_name" in
  format) files_key='structured files'; streams_key='format streams' ;;
  tensor) files_key='tensor files'; streams_key='tensor records' ;;
  special) files_key='special files'; streams_key=''; off=(--no-text-stage --no-pcm-stage --no-raster-stage) ;;
  text|pcm|raster|video) files_key=''; streams_key='' ;;
  *) echo "unknown stage $stage_name" >&2; exit 2 ;;
esac
parent=${1:?$usage}
bench=${2:-./build/oxa-bench}
shift $(( $# >= 2 ? 2 : 1 ))
work=$(mktemp -d "${TMPDIR:-/tmp}/oxa-$stage_name-stage-XXXXXX")
trap 'rm -rf "$work"' EXIT
oxa_options=(--mode 0 --pack 4 --no-protect --no-verify)

get() {
  if [ -z "$1" ]; then echo -; return; fi
  awk -v k="$1" 'index($0, k) == 1 { sub(k " *", ""); print; exit }' "$2"
}
percent() { awk -v a="$1" -v o="$2" 'BEGIN { if (o > 0) printf "%.2f", 100 * a / o; else print "-" }'; }
seconds_since() { awk -v s="$1" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }'; }

# One line per tool: name, bytes, % of original, wall seconds.
tool_row() { printf '  %-28s %14s %9s %9s\n' "$1" "$2" "$(percent "$2" "$3")" "$4"; }

beside_tools() {  # tree original
  local tree=$1 original=$2 name start bytes label command program
  name=$(basename "$tree")
  tar -C "$(dirname "$tree")" -cf "$work/$name.tar" "$name"
  if command -v 7zz >/dev/null; then
    rm -f "$work/$name.7z"
    start=$(date +%s.%N)
    7zz a -mx9 "$work/$name.7z" "$work/$name.tar" >/dev/null
    tool_row "7zz a -mx9 (tar)" "$(stat -c %s "$work/$name.7z")" "$original" "$(seconds_since "$start")"
    rm -f "$work/$name.7z"
  fi
  for label in "xz -9e" bzip3; do
    case $label in "xz -9e") command=(xz -9e -T1 -c) ;; *) command=(bzip3 -e -j 1 -c) ;; esac
    command -v "${command[0]}" >/dev/null || continue
    start=$(date +%s.%N)
    bytes=$("${command[@]}" <"$work/$name.tar" | wc -c)
    tool_row "$label (tar)" "$bytes" "$original" "$(seconds_since "$start")"
  done
  rm -f "$work/$name.tar"
  local audio=() others=() file
  while IFS= read -r -d '' file; do
    case ${file,,} in *.wav | *.aif | *.aiff | *.aifc) audio+=("$file") ;; *) others+=("$file") ;; esac
  done < <(find "$tree" -type f -print0 | sort -z)
  [ ${#audio[@]} -gt 0 ] || return 0
  local rest=0
  if [ ${#others[@]} -gt 0 ]; then
    printf '%s\0' "${others[@]}" | tar --null -T - -cf "$work/rest.tar" 2>/dev/null
    rest=$(xz -9e -T1 -c <"$work/rest.tar" | wc -c)
    rm -f "$work/rest.tar"
  fi
  for label in "flac -8" "wavpack -hh"; do
    program=${label%% *}
    command -v "$program" >/dev/null || continue
    start=$(date +%s.%N)
    bytes=$rest
    for file in "${audio[@]}"; do
      rm -f "$work/out"*
      if [ "$program" = flac ]; then
        flac -8 -s -f -o "$work/out.flac" "$file" 2>/dev/null || { bytes=-; break; }
      else
        wavpack -hh -q -y "$file" -o "$work/out.wv" 2>/dev/null || { bytes=-; break; }
      fi
      bytes=$(( bytes + $(stat -c %s "$work"/out.*) ))
    done
    rm -f "$work/out"*
    [ "$bytes" = - ] && { echo "  $label: failed on $file"; continue; }
    [ ${#others[@]} -gt 0 ] && label="$label + xz -9e rest"
    tool_row "$label" "$bytes" "$original" "$(seconds_since "$start")"
  done
}

# The special files line reads "special files    text N pcm N raster N".
files_of() {
  if [ "$stage_name" = special ]; then get "$files_key" "$1" | awk '{ print $2 "/" $4 "/" $6 }'; else get "$files_key" "$1"; fi
}

printf '%-16s %-10s %14s %14s %9s %15s %8s %9s\n' class stage original archive '%' files streams seconds
for tree in "$parent"/*/; do
  tree=${tree%/}
  name=$(basename "$tree")
  for stage in on off; do
    extra=()
    [ "$stage" = off ] && extra=("${off[@]}")
    log="$work/$name.$stage.log"
    rm -f "$work/$name.oxa"
    "$bench" compress "$tree" "$work/$name.oxa" "${oxa_options[@]}" "${extra[@]}" "$@" >"$log"
    original=$(get 'original bytes' "$log")
    archive=$(get 'archive bytes' "$log")
    printf '%-16s %-10s %14s %14s %9s %15s %8s %9s\n' "$name" "$stage" "$original" "$archive" \
      "$(awk -v a="$archive" -v o="$original" 'BEGIN { if (o > 0) printf "%.2f", 100 * a / o; else print "-" }')" \
      "$(files_of "$log")" "$(get "$streams_key" "$log")" "$(get 'elapsed seconds' "$log")"
  done
  rm -f "$work/$name.oxa"
  if $beside; then beside_tools "$tree" "$original"; fi
done
