#!/usr/bin/env bash
# Makes the TGA benchmark inputs once, from wallpapers of mate-backgrounds:
# a photograph uncompressed and run-length encoded (24-bit), and a graphic
# with flat areas and transparency run-length encoded (32-bit). Rows are
# stored top first, so neither decoder has to reorder them.
. "$(dirname "${BASH_SOURCE[0]}")/../common/prepare_common.sh"
out=$1
src=/usr/share/backgrounds/mate
photo=$src/nature/LadyBird.jpg
graphic=$src/abstract/Arc-Colors-Transparent-Wallpaper.png
need tga mate-backgrounds "$photo" "$graphic"
convert_once() {  # name source options...
  local name=$1 source=$2; shift 2
  [ -s "$out/$name" ] || convert "$source" "$@" -orient TopLeft "$out/$name"
}
convert_once photo-raw24.tga "$photo" -type TrueColor
convert_once photo-rle24.tga "$photo" -type TrueColor -compress RLE
convert_once graphic-rle32.tga "$graphic" -type TrueColorAlpha -compress RLE
