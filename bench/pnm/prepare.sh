#!/usr/bin/env bash
# Makes the benchmark's input files once: a large photograph as raw PPM (P6)
# and raw PGM (P5), plus a 16-bit P6 and a plain (ASCII) P3 of about 7 MB,
# converted by ImageMagick.
. "$(dirname "${BASH_SOURCE[0]}")/../common/prepare_common.sh"
out=$1
src=/usr/share/backgrounds/mate/nature/Aqua.jpg
need pnm mate-backgrounds "$src"
[ -f "$out/photo.ppm" ] || convert "$src" -depth 8 "ppm:$out/photo.ppm"
[ -f "$out/photo.pgm" ] || convert "$src" -colorspace gray -depth 8 "pgm:$out/photo.pgm"
[ -f "$out/photo16.ppm" ] || convert "$src" -depth 16 "ppm:$out/photo16.ppm"
[ -f "$out/photo_plain.ppm" ] || convert "$src" -resize 1000x -depth 8 -compress none "ppm:$out/photo_plain.ppm"
