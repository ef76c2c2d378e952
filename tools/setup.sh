#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing need.
# Idempotent: installs only what is missing, so a prepared machine is left alone.
# With --fuzz it also installs clang and its sanitizer runtimes for the fuzz build;
# with --bench the archivers and coders the bench rows and scripts run beside oxa-bench
# (the class scripts name the packages their data comes from).
set -euo pipefail

# xvfb: the X server on which the window's quit-signal test runs the program.
packages=(cmake ninja-build g++ pkg-config libgtest-dev libssl-dev zlib1g-dev libdivsufsort-dev qt6-base-dev
          qt6-translations-l10n fonts-dejavu-core ocl-icd-opencl-dev opencl-headers pocl-opencl-icd
          locales xvfb)
for arg in "$@"; do
  case "$arg" in
    --fuzz) packages+=(clang libclang-rt-14-dev) ;;
    --bench) packages+=(xz-utils p7zip-full 7zip zstd zpaq brotli bzip2 bzip3 flac wavpack libjxl-tools
                        python3-numpy) ;;
    *) echo "usage: tools/setup.sh [--fuzz] [--bench]" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
if [ ${#missing[@]} -gt 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The tests that prove files are written the same in any locale switch the
# process to German number formats; that needs the locale generated. Without
# it those rows are skipped, so a failure here does not stop the set-up.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  $sudo localedef -i de_DE -f UTF-8 de_DE.UTF-8 ||
    echo "setup: de_DE.UTF-8 could not be generated; the German-locale test rows will be skipped" >&2
fi
