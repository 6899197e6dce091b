#!/usr/bin/env bash
# Makes the JPEG benchmark inputs once: a photograph of mate-backgrounds as
# it is shipped (baseline, 4:2:0), the same re-encoded progressive and as
# grey by ImageMagick, and a 64x64 thumbnail (the small-file case).
. "$(dirname "${BASH_SOURCE[0]}")/../common/prepare_common.sh"
out=$1
prepare_once "$out"
photo=/usr/share/backgrounds/mate/nature/LadyBird.jpg
need jpeg mate-backgrounds "$photo"
cp "$photo" "$out/photo.jpg"
convert "$photo" -interlace JPEG -quality 90 "$out/progressive.jpg"
convert "$photo" -colorspace gray -quality 90 "$out/grey.jpg"
convert "$photo" -resize 64x64! -quality 90 "$out/small.jpg"
prepare_done "$out"
