#!/usr/bin/env bash
# Builds the wallpaper class: four uncompressed pictures of 5 to 14 MB, all
# above the trial limit (4 MiB), made from Debian's MATE wallpapers:
#   Storm.bmp           24-bit BMP, 1920 x 1280 (7.4 MB)
#   Aqua.tif            24-bit uncompressed TIFF, 2560 x 1600 (12.3 MB)
#   Dune.bmp            24-bit BMP, 1680 x 1050 (5.3 MB)
#   Elephants-grey.bmp  8-bit grey palette BMP, 3840 x 2160 (8.3 MB)
# The raster stage keeps all four; bench/compare_builds.sh times two builds on
# it. Debian packages used (apt-get install ...): mate-backgrounds imagemagick
# Usage: bench/make_wallpaper_class.sh FOLDER
set -euo pipefail

folder=${1:?usage: make_wallpaper_class.sh FOLDER}
convert=/usr/bin/convert
photos=/usr/share/backgrounds/mate
[ -x "$convert" ] || { echo "missing $convert (imagemagick)" >&2; exit 1; }
[ -d "$photos/nature" ] || { echo "missing $photos (mate-backgrounds)" >&2; exit 1; }
rm -rf "$folder"
mkdir -p "$folder"
"$convert" "$photos/nature/Storm.jpg" BMP3:"$folder/Storm.bmp"
"$convert" "$photos/nature/Aqua.jpg" -compress None "$folder/Aqua.tif"
"$convert" "$photos/nature/Dune.jpg" BMP3:"$folder/Dune.bmp"
"$convert" "$(ls "$photos"/*/Elephants_3840x2160.jpg | head -n 1)" -colorspace Gray -colors 256 -type Palette \
  -compress None BMP3:"$folder/Elephants-grey.bmp"
ls -l "$folder"
