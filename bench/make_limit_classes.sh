#!/usr/bin/env bash
# Builds the bench classes of files above the trial limit (4 MiB) up to which
# a stage's output is compared whole with the file, one file kind per folder
# below PARENT, from files Debian ships:
#   lose-wav32/       a 32-bit WAV that sox made from 16-bit music (two zero
#                     low bytes per sample)
#   lose-palette/     an 8-bit colour-palette BMP of 2600 x 1800 from a photo
#   lose-mjpeg/       a Motion-JPEG + PCM AVI of a test pattern (-q:v 3)
#   lose-rawvideo/    a raw-video AVI of a slow zoom into a photo (5 s, 320 x 240)
#   lose-mov-pcm24/   a MOV of H.264 with 24-bit PCM
#   lose-gguf/        a GGUF of a 256,000-token vocabulary, 280,000 merges and
#                     one F32 tensor
#   lose-safetensors/ a safetensors file of 262,144 one-element tensors
#   lose-pdf/         octave.pdf of octave-doc
#   win-jpeg/         one photo upscaled to a 6000 x 4000 JPEG of quality 92, with noise
#   win-wav16/        16-bit music as shipped (the two largest files)
#   win-raster/       a 24-bit BMP of 2600 x 1800 from a photo
#   win-tensor/       a safetensors file of F16 weights (bench/make_tensor_models.py)
# The "lose" kinds pack smaller without their stage, the "win" kinds with it;
# bench/compare_stage.sh runs each folder with its stage on and off.
# Debian packages used (apt-get install ...):
#   asterisk-moh-opsound-wav mate-backgrounds imagemagick ffmpeg sox espeak-ng
#   python3-numpy octave-doc (only downloaded and unpacked)
# Usage: bench/make_limit_classes.sh PARENT
set -euo pipefail

parent=${1:?usage: make_limit_classes.sh PARENT}
here=$(cd "$(dirname "$0")" && pwd)
convert=/usr/bin/convert
for tool in ffmpeg sox espeak-ng "$convert" /usr/bin/python3 dpkg-deb; do
  command -v "$tool" >/dev/null || { echo "missing $tool (see the package list in $0)" >&2; exit 1; }
done
moh=/usr/share/asterisk/moh
photos=/usr/share/backgrounds/mate/nature
for folder in "$moh" "$photos"; do
  [ -d "$folder" ] || { echo "missing $folder (see the package list in $0)" >&2; exit 1; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
quiet="-hide_banner -loglevel error -y"
same="-map_metadata -1 -fflags +bitexact -flags:v +bitexact -flags:a +bitexact"
rm -rf "$parent"
mkdir -p "$parent"

mkdir -p "$parent/lose-wav32"
sox "$moh/macroform-the_simplicity.wav" -b 32 "$parent/lose-wav32/simplicity-32bit.wav"

mkdir -p "$parent/lose-palette"
"$convert" "$photos/GreenMeadow.jpg" -resize '2600x1800!' -colors 256 -type Palette -compress None \
  BMP3:"$parent/lose-palette/meadow-palette.bmp"

mkdir -p "$parent/lose-mjpeg"
ffmpeg $quiet -f lavfi -i testsrc2=size=640x360:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100 \
  -t 8 $same -c:v mjpeg -q:v 3 -pix_fmt yuvj420p -c:a pcm_s16le "$parent/lose-mjpeg/testsrc2.avi"

espeak-ng -w "$work/voice.wav" "Die Aufnahme zeigt eine langsame Fahrt ueber ein Foto. Eins zwei drei vier."
zoom() {  # photo seconds fps size
  echo "-loop 1 -i $photos/$1 -stream_loop -1 -i $work/voice.wav -map 0:v -map 1:a" \
       "-vf scale=1280:720:force_original_aspect_ratio=increase,crop=1280:720,zoompan=z='min(zoom+0.002,1.5)':d=$(($2 * $3)):s=$4:fps=$3" \
       "-r $3 -t $2 $same"
}
mkdir -p "$parent/lose-rawvideo"
ffmpeg $quiet $(zoom Garden.jpg 5 10 320x240) -c:v rawvideo -pix_fmt yuv420p -c:a pcm_s16le \
  "$parent/lose-rawvideo/garden-raw.avi"
mkdir -p "$parent/lose-mov-pcm24"
ffmpeg $quiet $(zoom Wood.jpg 30 25 640x360) -c:v libx264 -crf 18 -c:a pcm_s24le -ar 48000 \
  "$parent/lose-mov-pcm24/wood-h264-pcm24.mov"

mkdir -p "$parent/lose-gguf" "$parent/lose-safetensors" "$parent/win-tensor"
PYTHONPATH="$here" /usr/bin/python3 - "$parent" <<'PY'
import sys
from pathlib import Path
import numpy as np
import make_tensor_models as m
parent = Path(sys.argv[1])
rng = np.random.default_rng(11)
letters = "abcdefghijklmnopqrstuvwxyz"
def token(i):
    s, n = "", i
    while True:
        s += letters[n % 26]
        n //= 26
        if n == 0:
            return ("\u0120" if i % 3 == 0 else "") + s
vocab = [token(i) for i in range(256000)]
merges = [f"{vocab[(i * 7) % 5000]} {vocab[(i * 13 + 1) % 5000]}" for i in range(280000)]
weights = rng.standard_normal((1024, 512)).astype(np.float32) * 0.02
m.gguf(parent / "lose-gguf" / "vocab.gguf", [("token_embd.weight", weights)], "F32", metadata=[
    ("general.architecture", "str", "llama"),
    ("tokenizer.ggml.model", "str", "gpt2"),
    ("tokenizer.ggml.tokens", ("array", "str"), vocab),
    ("tokenizer.ggml.merges", ("array", "str"), merges),
])
tiny = [(f"layer.{i}.scale", np.array([1.0 + (i % 7) * 0.125], dtype=np.float32)) for i in range(262144)]
m.safetensors(parent / "lose-safetensors" / "tiny.safetensors", tiny, "F32")
big = [(f"blk.{i}.weight", rng.standard_normal((512, 1024)).astype(np.float32) * 0.05) for i in range(6)]
m.safetensors(parent / "win-tensor" / "weights-f16.safetensors", big, "F16")
PY

mkdir -p "$parent/lose-pdf"
(cd "$work" && apt-get download octave-doc >/dev/null 2>&1 && dpkg-deb -x octave-doc_*.deb octave)
cp "$work/octave/usr/share/doc/octave/octave.pdf" "$parent/lose-pdf/"

mkdir -p "$parent/win-jpeg"
# a camera's noise, so that the picture weighs what a photo of that size does
"$convert" "$photos/RainDrops.jpg" -resize '6000x4000!' -attenuate 0.5 +noise Gaussian -quality 92 \
  "$parent/win-jpeg/raindrops-large.jpg"
mkdir -p "$parent/win-wav16"
cp "$moh/reno_project-system.wav" "$moh/macroform-the_simplicity.wav" "$parent/win-wav16/"
mkdir -p "$parent/win-raster"
"$convert" "$photos/RainDrops.jpg" -resize '2600x1800!' -type TrueColor -compress None \
  BMP3:"$parent/win-raster/raindrops-24bit.bmp"

find "$parent" -type f -printf '%10s %P\n' | sort -k2
