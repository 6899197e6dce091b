#!/usr/bin/env bash
# Makes the PNG benchmark inputs in OUTDIR (once) from Debian's
# mate-backgrounds photographs, converted by ImageMagick.
. "$(dirname "${BASH_SOURCE[0]}")/../common/prepare_common.sh"
out=$1
prepare_once "$out"
src=/usr/share/backgrounds/mate/nature
photo=$src/Storm.jpg
photo2=$src/GreenMeadow.jpg
need png mate-backgrounds "$photo"
# Photographs as 8-bit RGB and RGBA (alpha from a soft gradient), ImageMagick's
# default zlib level and adaptive filtering.
convert "$photo" -strip -define png:color-type=2 "$out/photo_rgb.png"
convert "$photo2" -strip \( -size 1280x1024 gradient:white-gray20 \) -alpha off \
  -compose copy_opacity -composite -define png:color-type=6 "$out/photo_rgba.png"
# A palette image and an interlaced image.
convert "$photo2" -strip -colors 256 -define png:color-type=3 "$out/palette.png"
convert "$photo" -strip -interlace PNG -define png:color-type=2 "$out/interlaced.png"
# A small image, the size of an icon.
convert "$photo2" -strip -resize 64x64! -define png:color-type=6 "$out/small_rgba.png"
prepare_done "$out"
