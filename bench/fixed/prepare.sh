#!/usr/bin/env bash
# Makes 1x1 files of every format once, converted by ImageMagick: decoding
# them costs little beyond what a call costs whatever the image.
. "$(dirname "${BASH_SOURCE[0]}")/../common/prepare_common.sh"
out=$1
prepare_once "$out"
for f in png gif tga ppm pcx wbmp ico jpg jp2 jng; do
  convert -size 1x1 xc:'#336699' "$out/one.$f"
done
convert -size 1x1 xc:black "$out/one.pbm"
pbmtojbg "$out/one.pbm" "$out/one.jbg" 2>/dev/null || rm -f "$out/one.jbg"
prepare_done "$out"
