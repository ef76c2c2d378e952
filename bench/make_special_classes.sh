#!/usr/bin/env bash
# Builds the bench classes of the special stages from files Debian ships, one
# folder per class below PARENT:
#   wav/     about 30 MB of integer PCM: music-on-hold and ALSA test WAVs as
#            shipped, the freedesktop sound theme decoded to 16-bit WAV (one as
#            AIFF, one as 24-bit WAV), and speech from espeak-ng;
#   raster/  about 30 MB of uncompressed pictures from the MATE wallpapers:
#            24-bit and 8-bit grey BMP, 8-bit RGB and RGBA TIFF, and one 16-bit
#            TIFF whose samples are an 8-bit source x 257 (above 4 MiB);
#   text/    csv/ (CSV and .tsv), jsonl/, logs/ and other/ (tab-separated data
#            under other extensions, which the text stage does not take);
#   mixed/   some of each of the above beside plain files (licences, binaries,
#            compressed pictures, plain text).
# Also PARENT-tiff16/tiff16/ holding only that 16-bit TIFF, and beside it
# tiff16-smooth/ with a 16-bit TIFF of a smooth synthetic wallpaper (also
# 8-bit x 257): trees for bench/compare_maximum.sh.
#
# Debian packages used (apt-get install ...):
#   asterisk-moh-opsound-wav alsa-utils sound-theme-freedesktop espeak-ng ffmpeg sox
#   mate-backgrounds imagemagick libtiff-tools
#   unicode-data tzdata iso-codes jq python3 lz4 base-files
# The logs and the package index come from this machine (/var/log, apt's
# lists after apt-get update), so their bytes differ from machine to machine.
# Usage: bench/make_special_classes.sh PARENT
set -euo pipefail

parent=${1:?usage: make_special_classes.sh PARENT}
for tool in ffmpeg sox espeak-ng convert tiffcp jq python3; do
  command -v "$tool" >/dev/null || { echo "missing $tool (see the package list in $0)" >&2; exit 1; }
done
moh=/usr/share/asterisk/moh
sounds=/usr/share/sounds
walls=/usr/share/backgrounds/mate
unicode=/usr/share/unicode
iso=/usr/share/iso-codes/json
for folder in "$moh" "$sounds/alsa" "$sounds/freedesktop/stereo" "$walls" "$unicode" "$iso"; do
  [ -d "$folder" ] || { echo "missing $folder (see the package list in $0)" >&2; exit 1; }
done
rm -rf "$parent" "$parent-tiff16"
mkdir -p "$parent"/{wav,raster,mixed} "$parent"/text/{csv,jsonl,logs,other} "$parent-tiff16"/{tiff16,tiff16-smooth}

# ---- wav --------------------------------------------------------------------
wav=$parent/wav
cp "$moh"/*.wav "$wav"/                      # 8 kHz mono 16-bit music
mkdir -p "$wav/alsa" "$wav/theme"
cp "$sounds"/alsa/*.wav "$wav/alsa/"         # 48 kHz mono speech and noise
for f in "$sounds"/freedesktop/stereo/*.oga; do
  ffmpeg -v error -y -i "$f" -c:a pcm_s16le "$wav/theme/$(basename "$f" .oga).wav"
done
# one as AIFF, one as 24-bit WAV (the decoder's own low bits, not padding)
ffmpeg -v error -y -i "$sounds/freedesktop/stereo/phone-incoming-call.oga" -c:a pcm_s16be \
  "$wav/theme/phone-incoming-call.aiff"
rm "$wav/theme/phone-incoming-call.wav"
ffmpeg -v error -y -i "$sounds/freedesktop/stereo/complete.oga" -c:a pcm_s24le "$wav/theme/complete-24bit.wav"
rm "$wav/theme/complete.wav"
# speech: 22.05 kHz mono
head -c 1500 /usr/share/common-licenses/GPL-3 | espeak-ng -w "$wav/speech-en.wav"
head -c 1500 /usr/share/common-licenses/Apache-2.0 | espeak-ng -v de -w "$wav/speech-de.wav"

# ---- raster -----------------------------------------------------------------
raster=$parent/raster
convert "$walls/desktop/Ubuntu-Mate-Warm-no-logo.png" -alpha off -type TrueColor -compress None BMP3:"$raster/warm-24bit.bmp"
convert "$walls/nature/RainDrops.jpg" -crop 1280x800+0+0 +repage -type TrueColor -compress None BMP3:"$raster/raindrops-24bit.bmp"
convert "$walls/desktop/Stripes.png" -alpha off -colorspace Gray -type Palette -compress None BMP3:"$raster/stripes-grey-8bit.bmp"
convert "$walls/nature/Dune.jpg" -compress None -depth 8 "$raster/dune-8bit.tif"
convert "$walls/desktop/Float-into-MATE.png" -compress None -depth 8 "$raster/float-rgba-8bit.tif"
# 8-bit source x 257: ImageMagick keeps 8-bit samples as v * 257 at depth 16
convert "$walls/nature/GreenMeadow.jpg" -compress None -depth 16 "$raster/meadow-16bit.tif"
cp "$raster/meadow-16bit.tif" "$parent-tiff16/tiff16/"
# the same kind of file from a smooth synthetic picture, on which generic
# coding beats the raster predictor
convert "$walls/desktop/Ubuntu-Mate-Warm-no-logo.png" -alpha off -type TrueColor -compress None -depth 16 \
  "$parent-tiff16/tiff16-smooth/warm-16bit.tif"

# ---- text -------------------------------------------------------------------
text=$parent/text
packages=$(ls /var/lib/apt/lists/*_debian_dists_*_main_binary-*_Packages* 2>/dev/null | grep -v -- -updates | head -1 || true)
package_index() {  # the distribution's package index, decompressed
  if [ -n "$packages" ]; then /usr/lib/apt/apt-helper cat-file "$packages"; else cat /var/lib/dpkg/status; fi
}
cp "$unicode/UnicodeData.txt" "$text/csv/UnicodeData.csv"
jq -r '."3166-2"[] | [.code, .name, .type, .parent // ""] | @csv' "$iso/iso_3166-2.json" >"$text/csv/iso_3166-2.csv"
jq -r '."639-3"[] | [.alpha_3, .scope, .type, .name, .inverted_name // "", .alpha_2 // ""] | @csv' \
  "$iso/iso_639-3.json" >"$text/csv/iso_639-3.csv"
bzip2 -dc "$unicode/Unihan_Variants.txt.bz2" | grep -v '^#' | grep -v '^$' >"$text/csv/Unihan_Variants.tsv"
# the package index as CSV: one row per package, its first 40,000
package_index | python3 -c '
import csv, sys
fields = ["Package", "Version", "Architecture", "Installed-Size", "Size", "Section", "Priority", "SHA256"]
out = csv.writer(sys.stdout, lineterminator="\n")
out.writerow(fields)
row, rows = {}, 0
for line in sys.stdin:
    if line == "\n":
        if row and rows < 40000:
            out.writerow([row.get(f, "") for f in fields]); rows += 1
        row = {}
    elif line[0] not in " \t" and ":" in line:
        key, _, value = line.partition(":"); row[key] = value.strip()
' >"$text/csv/packages.csv"

for f in "$iso"/iso_*.json; do
  jq -c '.[keys[0]][]' "$f" >"$text/jsonl/$(basename "$f" .json).jsonl"
done
# the package index as NDJSON: every field of its first 4,000 packages
package_index | python3 -c '
import json, sys
row, rows, key = {}, 0, None
for line in sys.stdin:
    if line == "\n":
        if row and rows < 4000:
            print(json.dumps(row, ensure_ascii=False)); rows += 1
        row, key = {}, None
    elif line[0] in " \t" and key:
        row[key] += "\n" + line.strip()
    elif ":" in line:
        key, _, value = line.partition(":"); row[key] = value.strip()
' >"$text/jsonl/packages.ndjson"

for f in /var/log/dpkg.log /var/log/alternatives.log /var/log/fontconfig.log /var/log/apt/history.log \
         /var/log/apt/term.log /var/log/postgresql/*.log; do
  [ -s "$f" ] && cp "$f" "$text/logs/$(basename "$(dirname "$f")")-$(basename "$f")"
done
[ -s /var/log/apt/eipp.log.xz ] && xz -dc /var/log/apt/eipp.log.xz >"$text/logs/apt-eipp.log"
ls "$text/logs"/*.log >/dev/null 2>&1 || head -c 300000 /var/lib/dpkg/status >"$text/logs/dpkg-status.log"

cp /usr/share/zoneinfo/zone1970.tab /usr/share/zoneinfo/zone.tab /usr/share/zoneinfo/iso3166.tab "$text/other/"
bzip2 -dc "$unicode/Unihan_RadicalStrokeCounts.txt.bz2" >"$text/other/Unihan_RadicalStrokeCounts.txt"
bzip2 -dc "$unicode/Unihan_DictionaryLikeData.txt.bz2" >"$text/other/Unihan_DictionaryLikeData.txt"
jq -r '."639-3"[] | [.alpha_3, .scope, .type, .name] | @tsv' "$iso/iso_639-3.json" >"$text/other/iso_639-3.tab"
# (awk reads the index to its end: a head in the pipe would break it early)
package_index | awk -F': ' '/^Package: /{p=$2} /^Version: /{v=$2} /^Size: /{s=$2}
  /^Filename: / && n < 30000 {print p "\t" v "\t" s "\t" $2; n++}' >"$text/other/package-files.dat"

# ---- mixed ------------------------------------------------------------------
mixed=$parent/mixed
mkdir -p "$mixed"/{sound,pictures,data,plain/bin}
cp "$moh/macroform-robot_dity.wav" "$moh/manolo_camp-morning_coffee.wav" "$mixed/sound/"
cp -r "$wav/alsa" "$wav/theme" "$mixed/sound/"
cp "$raster/dune-8bit.tif" "$raster/stripes-grey-8bit.bmp" "$mixed/pictures/"
cp "$walls/abstract/Elephants.jpg" "$walls/abstract/Gulp.png" "$mixed/pictures/"
cp "$text/csv/UnicodeData.csv" "$text/jsonl/iso_639-3.jsonl" "$text/other/zone1970.tab" "$mixed/data/"
cp "$text/logs"/*.log "$mixed/data/" 2>/dev/null || true
cp -rL /usr/share/common-licenses "$mixed/plain/licenses"
cp "$unicode/NamesList.txt" "$unicode/allkeys.txt" "$mixed/plain/"
for program in xz bzip2 sox flac jq tiffcp espeak-ng; do
  cp "$(command -v "$program")" "$mixed/plain/bin/" 2>/dev/null || true
done
cp -L /usr/lib/x86_64-linux-gnu/libsox.so.3 /usr/lib/x86_64-linux-gnu/libFLAC.so.12 "$mixed/plain/bin/" 2>/dev/null || true

for folder in "$parent"/* "$parent"/text/* "$parent-tiff16"/*; do du -sb "$folder"; done
