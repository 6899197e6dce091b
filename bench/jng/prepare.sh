#!/usr/bin/env bash
# Makes the JNG benchmark inputs once, written by ImageMagick from a
# photograph of mate-backgrounds: colour without alpha, and colour with an
# alpha channel (a soft gradient, stored as PNG-compressed alpha).
set -euo pipefail
out=$1
mkdir -p "$out"
[ -f "$out/.done" ] && exit 0
photo=/usr/share/backgrounds/mate/nature/GreenMeadow.jpg
[ -f "$photo" ] || { echo "prepare jng: $photo missing (package mate-backgrounds)" >&2; exit 1; }
convert "$photo" -resize 1280x1024! -quality 90 "JNG:$out/photo.jng"
convert "$photo" -resize 1280x1024! \( -size 1280x1024 gradient:white-gray20 \) -alpha off \
  -compose copy_opacity -composite -quality 90 "JNG:$out/photo_alpha.jng"
touch "$out/.done"
