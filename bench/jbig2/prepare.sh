#!/usr/bin/env bash
# Makes the benchmark's pages once: ten A4 pages at 300 dpi of 30 lines of
# text each (rendered grey by ImageMagick and cut at half grey), one page of
# the same text dithered to black and white instead, one at 600 dpi, and two
# whose glyphs are near-equal instead of equal: the text rendered at 810 dpi
# and scaled down to 300 (glyphs at fractional positions), and the text with
# grey noise before the cut (ragged edges, as scanned); beside each page its
# size as pbmtojbg codes it (one layer) and as a Group 4 (MMR) TIFF.
. "$(dirname "${BASH_SOURCE[0]}")/../common/prepare_common.sh"
out=$1
words=(the of and to in is that for it as was with be by on not this are from which have an
  they were been their would when there could people years through where should because water
  number system page quick brown fox over lazy dog many more first very after before also)
text() {  # seed
  local seed=$1 line l k n
  RANDOM=$seed
  for ((l = 0; l < 30; l++)); do
    line=""
    n=$((8 + RANDOM % 4))
    for ((k = 0; k < n; k++)); do line+="${words[RANDOM % ${#words[@]}]} "; done
    printf '%s\n' "$line"
  done
}
render() {  # name dpi seed reduction
  local name=$1 dpi=$2 seed=$3 reduce=$4
  [ -f "$out/$name.pbm" ] && return
  convert -size $((dpi * 827 / 100))x$((dpi * 1169 / 100)) xc:white -density "$dpi" \
    -font DejaVu-Serif -pointsize 11 -interline-spacing $((dpi / 10)) \
    -annotate +$((dpi * 3 / 4))+$((dpi * 3 / 4)) "$(text "$seed")" $reduce "pbm:$out/$name.pbm"
}
for i in 0 1 2 3 4 5 6 7 8 9; do render "text300_$i" 300 $((i + 1)) "-threshold 50%"; done
render text300_dithered 300 1 -monochrome
render text600 600 1 "-threshold 50%"
render text300_fractional 810 1 "-filter Triangle -resize 2481x3507! -threshold 50%"
render text300_noisy 300 1 "-seed 7 -attenuate 0.5 +noise Gaussian -threshold 50%"
for f in "$out"/*.pbm; do
  b=${f%.pbm}
  [ -f "$b.jbg" ] || pbmtojbg "$f" "$b.jbg"
  [ -f "$b.tif" ] || convert "$f" -compress Group4 "$b.tif"
done
