#!/usr/bin/env bash
# Builds the icons class: COUNT (default 1000) small PNG icons of distinct
# content from Debian's icon themes, the case where the format stage's fixed
# cost per sub-stream dominates. The packages are fetched with apt-get
# download into CACHE (default TARGET.debs) and unpacked with dpkg-deb -x, so
# nothing is installed:
#   adwaita-icon-theme (43-1), gnome-icon-theme (3.12.0-5),
#   tango-icon-theme (0.8.90-11)   (the versions the figures were taken on)
# Of their PNGs in the 16x16 to 48x48 folders, sorted by path and taken once
# per content, every k-th is copied so that the COUNT icons spread over the
# themes and sizes; a second run with the same versions picks the same files.
# Then: oxa-bench format [--no-tools] [--digest] TARGET
# Usage: bench/make_icon_class.sh TARGET [COUNT] [CACHE]
set -euo pipefail

target=${1:?usage: make_icon_class.sh TARGET [COUNT] [CACHE]}
count=${2:-1000}
cache=${3:-$target.debs}
packages=(adwaita-icon-theme gnome-icon-theme tango-icon-theme)

mkdir -p "$cache"
cache=$(cd "$cache" && pwd)
for p in "${packages[@]}"; do
  compgen -G "$cache/${p}_*.deb" > /dev/null || (cd "$cache" && apt-get download "$p")
done
rm -rf "$cache/root"
mkdir -p "$cache/root"
for deb in "$cache"/*.deb; do dpkg-deb -x "$deb" "$cache/root"; done

list=$(mktemp)
trap 'rm -f "$list"' EXIT
# Distinct content, the first path of each in sorted order.
find "$cache/root/usr/share/icons" -type f -name '*.png' | grep -E '/(16x16|22x22|24x24|32x32|48x48)/' |
  LC_ALL=C sort | tr '\n' '\0' | xargs -0 sha256sum | awk '!seen[$1]++ { print substr($0, 67) }' > "$list"

distinct=$(wc -l < "$list")
[ "$distinct" -ge "$count" ] || { echo "only $distinct distinct icons" >&2; exit 1; }
rm -rf "$target"
mkdir -p "$target"
awk -v count="$count" -v distinct="$distinct" \
  'BEGIN { for (i = 0; i < count; ++i) take[int(i * distinct / count) + 1] = 1 } take[NR]' "$list" |
  while IFS= read -r path; do
    rel=${path#"$cache/root/usr/share/icons/"}
    cp "$path" "$target/$(printf '%s' "$rel" | tr '/' '_')"
  done
total=$(find "$target" -type f -printf '%s\n' | awk '{ t += $1 } END { print t }')
printf 'icons %6d files %12d bytes\n' "$(find "$target" -type f | wc -l)" "$total"
