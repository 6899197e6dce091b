#!/usr/bin/env bash
# Makes the JBIG benchmark inputs once: a photograph of mate-backgrounds
# dithered to black and white by ImageMagick, and a page of flat shapes
# (black text-like bars on white), both coded by jbigkit's pbmtojbg.
. "$(dirname "${BASH_SOURCE[0]}")/../common/prepare_common.sh"
out=$1
prepare_once "$out"
photo=/usr/share/backgrounds/mate/nature/LadyBird.jpg
need jbig mate-backgrounds "$photo"
convert "$photo" -monochrome "pbm:$out/photo.pbm"
pbmtojbg "$out/photo.pbm" "$out/photo.jbg"
convert -size 2480x3508 xc:white -fill black \
  -draw "rectangle 200,200 2280,260" -draw "rectangle 200,400 1800,430" \
  -draw "rectangle 200,500 2100,530" -draw "circle 1240,2000 1240,2600" "pbm:$out/page.pbm"
pbmtojbg "$out/page.pbm" "$out/page.jbg"
rm -f "$out/photo.pbm" "$out/page.pbm"
prepare_done "$out"
