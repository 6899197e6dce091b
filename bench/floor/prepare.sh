#!/usr/bin/env bash
# Makes the inputs of the formats without an in-process peer once: PCX and
# WBMP from a photograph of mate-backgrounds (converted by ImageMagick), the
# icons of nsis-common as shipped, and a 256x256 icon (a PNG entry, as
# ImageMagick writes that size) made from a graphic of mate-backgrounds.
. "$(dirname "${BASH_SOURCE[0]}")/../common/prepare_common.sh"
out=$1
prepare_once "$out"
photo=/usr/share/backgrounds/mate/nature/LadyBird.jpg
graphic=/usr/share/backgrounds/mate/abstract/Arc-Colors-Transparent-Wallpaper.png
icon=/usr/share/nsis/Contrib/Graphics/Icons/modern-install.ico
need floor mate-backgrounds "$photo" "$graphic"
need floor nsis-common "$icon"
convert "$photo" -type TrueColor "$out/photo24.pcx"
convert "$photo" -colors 256 -type Palette "$out/photo8.pcx"
convert "$photo" -resize 1280x -monochrome "$out/photo.wbmp"
cp "$icon" "$out/nsis.ico"
convert "$graphic" -resize 256x256! "$out/graphic256.ico"
prepare_done "$out"
