#!/usr/bin/env bash
# Makes the JPEG 2000 benchmark inputs once, encoded by ImageMagick (through
# OpenJPEG) from a photograph of mate-backgrounds: a lossy JP2, a lossless
# JP2, a raw codestream, and a 64x64 JP2 (the small-file case).
. "$(dirname "${BASH_SOURCE[0]}")/../common/prepare_common.sh"
out=$1
prepare_once "$out"
photo=/usr/share/backgrounds/mate/nature/LadyBird.jpg
need jpeg2000 mate-backgrounds "$photo"
convert "$photo" -resize 1280x -quality 40 "$out/photo.jp2"
convert "$photo" -resize 1280x -quality 100 "$out/lossless.jp2"
convert "$photo" -resize 1280x -quality 40 "$out/codestream.j2k"
convert "$photo" -resize 64x64! "$out/small.jp2"
prepare_done "$out"
