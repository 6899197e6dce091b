#!/usr/bin/env bash
# Makes the JNG benchmark inputs once, written by ImageMagick from a
# photograph of mate-backgrounds: colour without alpha, and colour with an
# alpha channel (a soft gradient, stored as PNG-compressed alpha).
. "$(dirname "${BASH_SOURCE[0]}")/../common/prepare_common.sh"
out=$1
prepare_once "$out"
photo=/usr/share/backgrounds/mate/nature/GreenMeadow.jpg
need jng mate-backgrounds "$photo"
convert "$photo" -resize 1280x1024! -quality 90 "JNG:$out/photo.jng"
convert "$photo" -resize 1280x1024! \( -size 1280x1024 gradient:white-gray20 \) -alpha off \
  -compose copy_opacity -composite -quality 90 "JNG:$out/photo_alpha.jng"
prepare_done "$out"
