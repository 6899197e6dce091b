#!/usr/bin/env bash
# Makes the GIF benchmark inputs once, converted by ImageMagick: a
# photograph of mate-backgrounds reduced to 256 colours (plain and
# interlaced), a flat-coloured graphic with transparency, and a 32x32 icon
# of tango-icon-theme (the small-file case: fixed costs per call dominate).
. "$(dirname "${BASH_SOURCE[0]}")/../common/prepare_common.sh"
out=$1
prepare_once "$out"
photo=/usr/share/backgrounds/mate/nature/LadyBird.jpg
graphic=/usr/share/backgrounds/mate/abstract/Arc-Colors-Transparent-Wallpaper.png
icon=/usr/share/icons/Tango/32x32/apps/internet-web-browser.png
need gif mate-backgrounds "$photo" "$graphic"
need gif tango-icon-theme "$icon"
convert "$photo" -colors 256 "$out/photo.gif"
convert "$photo" -colors 256 -interlace GIF "$out/photo_interlaced.gif"
convert "$graphic" -colors 64 "$out/graphic.gif"
convert "$icon" "$out/icon.gif"
prepare_done "$out"
