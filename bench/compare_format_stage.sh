#!/usr/bin/env bash
# Compresses every folder below a parent folder (one folder per file class,
# e.g. png, pdf, zip, docs) with oxa-bench in mode 0, once with the stage on
# and once with it switched off, and prints per class the archive size as % of
# the original, the files the stages kept (structured files; with --special
# the special-stage files as text/pcm/raster), the format stage's recoded
# streams and the wall seconds of both runs. What follows OXA-BENCH is added
# to both runs (e.g. --intensive, --no-speed).
#   --off OPTION   an oxa-bench option of the "off" run (repeatable); without
#                  it the run is --no-format-stage, the format stage's switch
#   --special      the special stages: off is --no-text-stage --no-pcm-stage
#                  --no-raster-stage, unless --off is given too
#   --beside       also per class: 7zz a -mx9, xz -9e and bzip3 of a tar of the
#                  class, and flac -8 and wavpack -hh summed over its WAV and
#                  AIFF files (with the rest of the class given as xz -9e of a
#                  tar of it when the class holds other files)
# Usage: bench/compare_format_stage.sh [--off OPTION]... [--special] [--beside]
#        PARENT [OXA-BENCH] [extra oxa-bench options]
set -euo pipefail

off=()
special=false
beside=false
while [ $# -gt 0 ]; do
  case $1 in
    --off) off+=("${2:?--off needs an option}"); shift 2 ;;
    --special) special=true; shift ;;
    --beside) beside=true; shift ;;
    *) break ;;
  esac
done
if [ ${#off[@]} -eq 0 ]; then
  if $special; then off=(--no-text-stage --no-pcm-stage --no-raster-stage); else off=(--no-format-stage); fi
fi
parent=${1:?usage: compare_format_stage.sh [--off OPTION]... [--special] [--beside] PARENT [OXA-BENCH] [options]}
bench=${2:-./build/oxa-bench}
shift $(( $# >= 2 ? 2 : 1 ))
work=$(mktemp -d "${TMPDIR:-/tmp}/oxa-format-stage-XXXXXX")
trap 'rm -rf "$work"' EXIT
oxa_options=(--mode 0 --pack 4 --no-protect --no-verify)

get() { awk -v k="$1" 'index($0, k) == 1 { sub(k " *", ""); print; exit }' "$2"; }
percent() { awk -v a="$1" -v o="$2" 'BEGIN { if (o > 0) printf "%.2f", 100 * a / o; else print "-" }'; }
seconds_since() { awk -v s="$1" -v e="$(date +%s.%N)" 'BEGIN { printf "%.2f", e - s }'; }

# One line per tool: name, bytes, % of original, wall seconds.
tool_row() { printf '  %-28s %14s %9s %9s\n' "$1" "$2" "$(percent "$2" "$3")" "$4"; }

beside_tools() {  # tree original
  local tree=$1 original=$2 name start bytes
  name=$(basename "$tree")
  tar -C "$(dirname "$tree")" -cf "$work/$name.tar" "$name"
  if command -v 7zz >/dev/null; then
    rm -f "$work/$name.7z"
    start=$(date +%s.%N)
    7zz a -mx9 "$work/$name.7z" "$work/$name.tar" >/dev/null
    tool_row "7zz a -mx9 (tar)" "$(stat -c %s "$work/$name.7z")" "$original" "$(seconds_since "$start")"
    rm -f "$work/$name.7z"
  fi
  local label command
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
  local program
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

files_column='files'
$special && files_column='text/pcm/raster'
printf '%-16s %-10s %14s %14s %9s %16s %8s %9s\n' class stage original archive '%' "$files_column" streams seconds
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
    if $special; then
      files=$(get 'special files' "$log" | awk '{ print $2 "/" $4 "/" $6 }')
    else
      files=$(get 'structured files' "$log")
    fi
    printf '%-16s %-10s %14s %14s %9s %16s %8s %9s\n' "$name" "$stage" "$original" "$archive" \
      "$(percent "$archive" "$original")" "$files" "$(get 'format streams' "$log")" "$(get 'elapsed seconds' "$log")"
  done
  rm -f "$work/$name.oxa"
  if $beside; then beside_tools "$tree" "$original"; fi
done
