#!/usr/bin/env bash
# Runs the window test programs with HOME and TMPDIR pointed at empty folders
# of this check's own, with the environment their ctest entries give them,
# and fails when a program fails or anything but the OpenCL runtime's kernel
# cache (PoCL keeps it in ~/.cache/pocl, or $XDG_CACHE_HOME/pocl) is left in
# those folders: the tests must not touch the user's settings, caches or
# temporary folder.
#
#   check_user_folders.sh FOLDER -- PROGRAM [ARGUMENT...] [-- PROGRAM [ARGUMENT...]]...
set -euo pipefail

folder=$1
shift
[ "${1:-}" = "--" ] || { echo "usage: $0 FOLDER -- PROGRAM [ARGUMENT...] [-- ...]" >&2; exit 2; }
shift
rm -rf "$folder"
mkdir -p "$folder/home" "$folder/tmp"

failed=0
run() {
  echo "== $*"
  if ! HOME="$folder/home" TMPDIR="$folder/tmp" "$@" > "$folder/last.log" 2>&1; then
    tail -n 40 "$folder/last.log"
    echo "check_user_folders: $1 failed" >&2
    failed=1
  fi
}
command=()
for argument in "$@"; do
  if [ "$argument" = "--" ]; then
    run "${command[@]}"
    command=()
  else
    command+=("$argument")
  fi
done
[ ${#command[@]} -eq 0 ] || run "${command[@]}"

# Everything left but the kernel cache and the folders that lead to it.
left=$(cd "$folder" && find home tmp -mindepth 1 \
  ! -path home/.cache ! -path home/.cache/pocl ! -path 'home/.cache/pocl/*' | sort)
if [ -n "$left" ]; then
  echo "check_user_folders: left in the home and temporary folders:" >&2
  echo "$left" >&2
  failed=1
fi
exit $failed
