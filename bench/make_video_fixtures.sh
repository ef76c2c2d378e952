#!/bin/sh
# Makes the small video fixtures of the video stage's tests: one second each,
# 64x48 pixels (Motion-JPEG 160x120, where frame recipes start to gain), from a photo of Debian's mate-backgrounds moved with zoompan
# and a spoken phrase of espeak-ng, encoded by Debian 12's ffmpeg.
#   apt-get install ffmpeg mate-backgrounds espeak-ng
#   bench/make_video_fixtures.sh [output folder]
# The default output folder is tests/media/fixtures/video beside this script.
#
# With --class it makes the bench's video class instead (nothing of it is
# committed): three files of a few MB at 1280x720 from other photos of the
# same package, the voice repeated under them.
#   bench/make_video_fixtures.sh --class FOLDER
#     mjpeg_pcm.avi  Motion-JPEG -q:v 5 and 16-bit PCM, 10 frames a second
#     h264_aac.mp4   H.264 with two B-frames and AAC
#     h264_mp2.ts    H.264 and MP2 in a transport stream, above the 4 MiB up
#                    to which the trial comparison keeps the generic coding
set -eu

here=$(cd "$(dirname "$0")" && pwd)
photos=/usr/share/backgrounds/mate/nature
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
quiet="-hide_banner -loglevel error -y"
same="-map_metadata -1 -fflags +bitexact -flags:v +bitexact -flags:a +bitexact"

if [ "${1:-}" = --class ]; then
    out=${2:?usage: make_video_fixtures.sh --class FOLDER}
    mkdir -p "$out"
    espeak-ng -w "$work/voice.wav" \
        "Die Aufnahme zeigt eine langsame Fahrt ueber ein Foto. Eins zwei drei vier fuenf sechs sieben acht."
    # seconds at fps of a slow zoom into a photo, first scaled to twice the
    # frame so that the zoom moves smoothly; the voice loops under it.
    moving() {  # photo seconds fps
        frames=$(($2 * $3))
        echo "-loop 1 -i $photos/$1 -stream_loop -1 -i $work/voice.wav -map 0:v -map 1:a" \
            "-vf scale=2560:1440:force_original_aspect_ratio=increase,crop=2560:1440,zoompan=z='min(zoom+0.0015,1.5)':d=$frames:s=1280x720:fps=$3" \
            "-r $3 -t $2 $same"
    }
    ffmpeg $quiet $(moving TwoWings.jpg 8 10) -c:v mjpeg -q:v 5 -pix_fmt yuvj420p -c:a pcm_s16le \
        "$out/mjpeg_pcm.avi"
    ffmpeg $quiet $(moving Blinds.jpg 20 25) -c:v libx264 -bf 2 -crf 20 -c:a aac -b:a 96k \
        "$out/h264_aac.mp4"
    ffmpeg $quiet $(moving Storm.jpg 30 25) -c:v libx264 -crf 14 -c:a mp2 -b:a 128k -f mpegts \
        "$out/h264_mp2.ts"
    ls -l "$out"
    exit 0
fi

out=${1:-"$here/../tests/media/fixtures/video"}
mkdir -p "$out"
photo=$photos/LadyBird.jpg

espeak-ng -w "$work/voice.wav" "Eins zwei drei vier"
# 12 frames of 64x48 from a slow zoom into the photo.
frames="zoompan=z='min(zoom+0.02,1.5)':d=12:s=64x48:fps=12"
# Inputs and output options: both streams, the video alone, the audio alone.
both="-loop 1 -i $photo -i $work/voice.wav -map 0:v -map 1:a -vf $frames -r 12 -t 1 -ar 8000 -ac 1 $same"
bigger=$(echo "$both" | sed 's/s=64x48/s=160x120/')
video="-loop 1 -i $photo -vf $frames -frames:v 12 -r 12 $same"
audio="-i $work/voice.wav -t 1 -ar 8000 -ac 1 $same"

# AVI with Motion-JPEG frames (00dc chunks starting FF D8) and PCM (01wb).
ffmpeg $quiet $bigger -c:v mjpeg -q:v 5 -pix_fmt yuvj420p -c:a pcm_s16le "$out/mjpeg_pcm.avi"
# AVI with H.264 and MP2: the video chunks are opaque.
ffmpeg $quiet $both -c:v libx264 -preset veryslow -c:a mp2 -ar 16000 -b:a 32k "$out/h264_mp2.avi"
# MP4 with H.264 (avcC length size 4, stts, stss, ctts) and AAC.
ffmpeg $quiet $both -c:v libx264 -bf 2 -c:a aac -b:a 16k "$out/h264_aac.mp4"
# MP4 with HEVC under the entry "hvc1".
ffmpeg $quiet $video -c:v libx265 -x265-params log-level=error -pix_fmt yuv420p -tag:v hvc1 "$out/hevc.mp4"
# "moov" before "mdat".
ffmpeg $quiet $both -c:v libx264 -c:a aac -b:a 16k -movflags +faststart "$out/faststart.m4v"
# 3GP.
ffmpeg $quiet $both -c:v libx264 -c:a aac -b:a 16k -f 3gp "$out/clip.3gp"
# Fragmented MP4 ("moof", "mvex"): not handled.
ffmpeg $quiet $video -c:v libx264 -movflags frag_keyframe+empty_moov "$out/fragmented.mp4"
# MOV with Motion-JPEG (entry "jpeg").
ffmpeg $quiet $(echo "$video" | sed 's/s=64x48/s=160x120/') -c:v mjpeg -q:v 5 -pix_fmt yuvj420p -f mov "$out/mjpeg.mov"
# MOV with PCM only: a constant sample size in "stsz".
ffmpeg $quiet $audio -c:a pcm_s16le -f mov "$out/pcm.mov"
# AVI of near-identical Motion-JPEG frames (colour bars, a small box moving):
# the generic coding finds the frames in each other, the frame recipes cannot.
ffmpeg $quiet -f lavfi -i "smptebars=size=320x240:rate=10,drawbox=x=t*40:y=20:w=16:h=16:color=red@1:t=fill" \
    -t 1.5 $same -c:v mjpeg -q:v 3 -pix_fmt yuvj420p "$out/mjpeg_bars.avi"
# Transport streams of 188-byte packets and of 192-byte packets.
ffmpeg $quiet $both -c:v libx264 -c:a mp2 -ar 16000 -b:a 32k -f mpegts "$out/clip.ts"
ffmpeg $quiet $both -c:v libx264 -c:a mp2 -ar 16000 -b:a 32k -f mpegts -mpegts_m2ts_mode 1 "$out/clip.m2ts"
# What ffprobe finds in each file: stream index, size and file offset of every
# packet, the tests' independent account of the media bytes.
for file in "$out"/*.avi "$out"/*.mp4 "$out"/*.m4v "$out"/*.3gp "$out"/*.mov; do
    ffprobe -hide_banner -loglevel error -show_entries packet=stream_index,size,pos -of csv=p=0 "$file" \
        > "$file.packets"
done
ls -l "$out"
