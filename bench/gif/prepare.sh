#!/usr/bin/env bash
# Makes the GIF benchmark inputs once, converted by ImageMagick: a
# photograph of mate-backgrounds reduced to 256 colours (plain and
# interlaced), a flat-coloured graphic with transparency, and a 32x32 icon
# of tango-icon-theme (the small-file case: fixed costs per call dominate).
set -euo pipefail
out=$1
mkdir -p "$out"
[ -f "$out/.done" ] && exit 0
photo=/usr/share/backgrounds/mate/nature/LadyBird.jpg
graphic=/usr/share/backgrounds/mate/abstract/Arc-Colors-Transparent-Wallpaper.png
icon=/usr/share/icons/Tango/32x32/apps/internet-web-browser.png
for f in "$photo" "$graphic"; do
  [ -f "$f" ] || { echo "prepare gif: $f missing (package mate-backgrounds)" >&2; exit 1; }
done
[ -f "$icon" ] || { echo "prepare gif: $icon missing (package tango-icon-theme)" >&2; exit 1; }
convert "$photo" -colors 256 "$out/photo.gif"
convert "$photo" -colors 256 -interlace GIF "$out/photo_interlaced.gif"
convert "$graphic" -colors 64 "$out/graphic.gif"
convert "$icon" "$out/icon.gif"
touch "$out/.done"
