#!/usr/bin/env bash
# Makes the JPEG 2000 benchmark inputs once, encoded by ImageMagick (through
# OpenJPEG) from a photograph of mate-backgrounds: a lossy JP2, a lossless
# JP2, a raw codestream, and a 64x64 JP2 (the small-file case).
set -euo pipefail
out=$1
mkdir -p "$out"
[ -f "$out/.done" ] && exit 0
photo=/usr/share/backgrounds/mate/nature/LadyBird.jpg
[ -f "$photo" ] || { echo "prepare jpeg2000: $photo missing (package mate-backgrounds)" >&2; exit 1; }
convert "$photo" -resize 1280x -quality 40 "$out/photo.jp2"
convert "$photo" -resize 1280x -quality 100 "$out/lossless.jp2"
convert "$photo" -resize 1280x -quality 40 "$out/codestream.j2k"
convert "$photo" -resize 64x64! "$out/small.jp2"
touch "$out/.done"
