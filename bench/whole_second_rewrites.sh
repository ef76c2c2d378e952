#!/usr/bin/env bash
# Same-size rewrites of a source file while oxa-bench compresses it, on a file
# system whose file times keep whole seconds (a loop-mounted ext2 with 128-byte
# inodes, as old ext3/ext4 and some network file systems keep them). Each round copies the file afresh, starts the compress on one
# core, and 0.05 to 0.3 s later writes other bytes of the same size over the
# same inode. A round passes when the compress is refused, or when the file it
# archived extracts as one whole version (the old bytes or the new ones); a
# torn archive (the old file's first bytes, then the new one's) fails it.
# REWRITE_FROM and REWRITE_TO (seconds, default 0.05 and 0.3) set when the
# rewrite comes; with REWRITE_AFTER_OPEN=1 they count from the first open of
# the file (inotify) instead of the start, so that the rewrite falls between
# the reads however long the start takes on a loaded machine. Root only
# (mount). Not part of the test suite.
# Usage: bench/whole_second_rewrites.sh BUILD_DIR ROUNDS FILE...
set -euo pipefail

build=${1:?usage: whole_second_rewrites.sh BUILD_DIR ROUNDS FILE...}
rounds=${2:?usage: whole_second_rewrites.sh BUILD_DIR ROUNDS FILE...}
shift 2
[ $# -gt 0 ] || { echo "usage: whole_second_rewrites.sh BUILD_DIR ROUNDS FILE..." >&2; exit 2; }
[ "$(id -u)" -eq 0 ] || { echo "whole_second_rewrites.sh: needs root (loop mount)" >&2; exit 2; }
bench=$(realpath "$build/oxa-bench")

work=$(mktemp -d "${TMPDIR:-/tmp}/oxa-whole-seconds-XXXXXX")
volume=$work/volume
cleanup() {
  umount "$volume" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

total=0
for file in "$@"; do total=$((total + $(stat -c %s "$file"))); done
image_mib=$((total * 4 / 1048576 + 64))
truncate -s "${image_mib}M" "$work/ext2.img"
mkfs.ext2 -q -F -I 128 "$work/ext2.img"
mkdir -p "$volume"
mount -o loop "$work/ext2.img" "$volume"

refused=0 whole=0 torn=0
for file in "$@"; do
  name=$(basename "$file")
  # The new version: every byte inverted, the same size.
  python3 -c 'import sys; d=open(sys.argv[1],"rb").read(); open(sys.argv[2],"wb").write(bytes(255-b for b in d))' \
    "$file" "$work/new-$name"
  for round in $(seq 1 "$rounds"); do
    rm -rf "$volume/source" "$work/out" "$work/restored"
    mkdir -p "$volume/source" "$work/out"
    cp "$file" "$volume/source/$name"
    delay=$(python3 -c "import random; print(f'{random.uniform(${REWRITE_FROM:-0.05}, ${REWRITE_TO:-0.3}):.3f}')")
    if [ "${REWRITE_AFTER_OPEN:-0}" = 1 ]; then
      rm -f "$work/watch.ready"
      python3 - "$volume/source/$name" "$work/new-$name" "$delay" "$work/watch.ready" <<'EOF_PY' &
import ctypes, os, select, sys, time
libc = ctypes.CDLL("libc.so.6", use_errno=True)
fd = libc.inotify_init1(0)
libc.inotify_add_watch(fd, sys.argv[1].encode(), 0x20)  # IN_OPEN
open(sys.argv[4], "w").close()
if not select.select([fd], [], [], 120)[0]:
    sys.exit(0)  # never opened: nothing to aim at
time.sleep(float(sys.argv[3]))
with open(sys.argv[1], "r+b") as f:
    f.write(open(sys.argv[2], "rb").read())
EOF_PY
      rewriter=$!
      while [ ! -e "$work/watch.ready" ]; do sleep 0.01; done
    fi
    taskset -c 0 "$bench" compress "$volume/source" "$work/out/tree.oxa" --workers 1 \
      >"$work/compress.log" 2>&1 &
    compress=$!
    if [ "${REWRITE_AFTER_OPEN:-0}" = 1 ]; then
      wait "$rewriter" || true
    else
      sleep "$delay"
      dd if="$work/new-$name" of="$volume/source/$name" conv=notrunc bs=1M status=none
    fi
    status=0
    wait "$compress" || status=$?
    if [ "$status" -ne 0 ]; then
      refused=$((refused + 1))
      printf '%s round %2d at %ss: refused: %s\n' "$name" "$round" "$delay" "$(tail -n 1 "$work/compress.log")"
      continue
    fi
    "$bench" extract "$work/out/tree.oxa" "$work/restored" >/dev/null 2>&1
    if cmp -s "$work/restored/$name" "$file"; then
      whole=$((whole + 1)); verdict="the old version whole"
    elif cmp -s "$work/restored/$name" "$work/new-$name"; then
      whole=$((whole + 1)); verdict="the new version whole"
    else
      torn=$((torn + 1)); verdict="TORN"
    fi
    printf '%s round %2d at %ss: archived %s\n' "$name" "$round" "$delay" "$verdict"
  done
done
echo "refused $refused, one whole version $whole, torn $torn"
[ "$torn" -eq 0 ]
