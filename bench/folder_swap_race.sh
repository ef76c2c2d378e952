#!/usr/bin/env bash
# A folder on the way to a source file swapped, while oxa-bench compresses
# the tree, for a stand-in that holds a file of the same name and size but
# other bytes and another time: another folder, or a symbolic link to a folder
# outside the source. The swap is aimed: a watcher (inotify) swaps the
# stand-in in the moment the scanned file is opened, so the next open by path
# finds the stand-in, and puts the folder back as soon as the stand-in is
# opened (or after 5 ms), so that checks by path before and after see the
# scanned file. The scanned file itself is never touched. A round fails when
# the archive holds bytes of a file other than the one the scan saw (told by
# the stored time: the stand-in's file has another). Refusals are what the
# checks should give whenever a swap is seen. Not part of the test suite.
# Usage: bench/folder_swap_race.sh BUILD_DIR ROUNDS folder|link FILE [compress options...]
set -euo pipefail

usage="usage: folder_swap_race.sh BUILD_DIR ROUNDS folder|link FILE [compress options...]"
build=${1:?$usage}
rounds=${2:?$usage}
standin=${3:?$usage}
file=${4:?$usage}
shift 4
case "$standin" in folder|link) ;; *) echo "$usage" >&2; exit 2 ;; esac
bench=$(realpath "$build/oxa-bench")
name=$(basename "$file")

work=$(mktemp -d "${TMPDIR:-/tmp}/oxa-swap-race-XXXXXX")
trap 'rm -rf "$work"' EXIT
python3 -c 'import sys; d=bytearray(open(sys.argv[1],"rb").read()); m=len(d)//2
for i in range(m, min(len(d), m + 65536)): d[i] ^= 0xFF
open(sys.argv[2],"wb").write(d)' "$file" "$work/other"

here=$(cd "$(dirname "$0")" && pwd)

refused=0 scanned=0 other=0 torn=0
for round in $(seq 1 "$rounds"); do
  rm -rf "$work/source" "$work/standin" "$work/outside" "$work/away" "$work/out" "$work/restored"
  mkdir -p "$work/source/daten" "$work/standin" "$work/outside" "$work/out"
  cp "$file" "$work/source/daten/$name"
  touch -d '2020-01-01 12:00:00' "$work/source/daten/$name"
  cp "$work/other" "$work/standin/$name"
  cp "$work/other" "$work/outside/$name"
  touch -d '2021-06-01 12:00:00' "$work/standin/$name" "$work/outside/$name"
  rm -f "$work/racer.ready"
  python3 "$here/folder_swap_racer.py" "$work" "$standin" "$name" 2>>"$work/racer.log" &
  racer=$!
  while [ ! -e "$work/racer.ready" ]; do sleep 0.01; done
  "$bench" compress "$work/source" "$work/out/tree.oxa" "$@" >"$work/compress.log" 2>&1 &
  compress=$!
  status=0
  wait "$compress" || status=$?
  kill -TERM "$racer"
  wait "$racer" || true
  if [ "$status" -ne 0 ]; then
    refused=$((refused + 1))
    printf 'round %2d: refused: %s\n' "$round" "$(tail -n 1 "$work/compress.log")"
    continue
  fi
  "$bench" extract "$work/out/tree.oxa" "$work/restored" >/dev/null 2>&1
  restored=$work/restored/daten/$name
  if [ "$(stat -c %Y "$restored")" = "$(stat -c %Y "$work/source/daten/$name")" ]; then
    seen="$file" what="the scanned file"
  else
    seen="$work/other" what="the stand-in, which the scan saw"
  fi
  if cmp -s "$restored" "$seen"; then
    scanned=$((scanned + 1)); verdict="bytes of $what"
  elif cmp -s "$restored" "$work/other" || cmp -s "$restored" "$file"; then
    other=$((other + 1)); verdict="OTHER FILE'S BYTES under the time of $what"
  else
    torn=$((torn + 1)); verdict="TORN"
  fi
  printf 'round %2d: archived, %s\n' "$round" "$verdict"
done
echo "refused $refused, archived as scanned $scanned, other file's bytes $other, torn $torn"
[ "$other" -eq 0 ] && [ "$torn" -eq 0 ]
