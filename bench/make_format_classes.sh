#!/usr/bin/env bash
# Builds the four file classes the format stage is measured on, from files
# Debian ships, as folders below TARGET (png, pdf, zip, docs), each filled up
# to about LIMIT MiB (default 24) in a fixed order so a second run picks the
# same files:
#   png   wallpapers (sway, MATE, desktop-base) first, then oxygen icons of 48
#         pixels and more
#   pdf   the PDFs of doc packages (R manuals, asymptote, the rest of
#         /usr/share/doc)
#   zip   the jars of /usr/share/java
#   docs  LibreOffice's templates and gallery files (ODF containers)
# Files with equal content are taken once. Installs the packages that ship
# them when apt-get is allowed (root); then feed the folders to
# bench/compare_format_stage.sh TARGET and oxa-bench format TARGET/CLASS.
# Usage: bench/make_format_classes.sh TARGET [LIMIT-MIB]
set -euo pipefail

target=${1:?usage: make_format_classes.sh TARGET [LIMIT-MIB]}
limit=$(( ${2:-24} * 1048576 ))

packages=(sway-backgrounds mate-backgrounds desktop-base oxygen-icon-theme r-doc-pdf asymptote-doc
          libreoffice-common libguava-java libcommons-lang3-java libcommons-io-java libmaven3-core-java
          libslf4j-java libjansi-java)
if [ "$(id -u)" = 0 ]; then
  missing=()
  for p in "${packages[@]}"; do dpkg -s "$p" > /dev/null 2>&1 || missing+=("$p"); done
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
  fi
fi

# fill CLASS: reads paths on standard input and copies regular files, not
# symlinks, of distinct content into TARGET/CLASS until the limit is reached.
fill() {
  local class=$1 dir="$target/$1" total=0 size sum name
  declare -A seen=()
  rm -rf "$dir"
  mkdir -p "$dir"
  while IFS= read -r path; do
    [ -f "$path" ] && [ ! -L "$path" ] || continue
    size=$(stat -c %s "$path")
    [ "$size" -ge 64 ] || continue
    [ $(( total + size )) -le "$limit" ] || continue
    sum=$(sha256sum "$path" | cut -c1-64)
    [ -z "${seen[$sum]:-}" ] || continue
    seen[$sum]=1
    name=$(printf '%s' "${path#/}" | tr '/' '_')
    cp "$path" "$dir/$name"
    total=$(( total + size ))
  done
  printf '%-6s %6d files %12d bytes\n' "$class" "$(find "$dir" -type f | wc -l)" "$total"
}

{
  find /usr/share/backgrounds /usr/share/desktop-base -name '*.png' -type f 2>/dev/null | sort
  find /usr/share/icons/oxygen -name '*.png' -type f 2>/dev/null | grep -E '/(48x48|64x64|128x128|256x256)/' | sort
} | fill png

{
  find /usr/share/R/doc/manual /usr/share/doc/asymptote -name '*.pdf' -type f 2>/dev/null | sort
  find /usr/share/doc -name '*.pdf' -type f 2>/dev/null | grep -v -e '^/usr/share/doc/asymptote/' | sort
} | fill pdf

find /usr/share/java -name '*.jar' -type f 2>/dev/null | sort | fill zip

find /usr/lib/libreoffice/share/template /usr/lib/libreoffice/share/gallery /usr/lib/libreoffice/share/config \
  -type f \( -name '*.ot?' -o -name '*.od?' -o -name '*.oxt' -o -name '*.zip' \) 2>/dev/null | sort | fill docs
