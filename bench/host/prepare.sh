#!/usr/bin/env bash
# Inputs of the host benchmarks, made once: photographs from mate-backgrounds
# scaled down (quantizer), 64 photographic crops and four whole photographs
# 1280 pixels wide (batch conversion).
# Usage: bench/host/prepare.sh OUTDIR
. "$(dirname "${BASH_SOURCE[0]}")/../common/prepare_common.sh"
out=$1
[ -f "$out/.done" ] && [ -d "$out/big" ] && exit 0
mkdir -p "$out/photos" "$out/batch" "$out/big"
mapfile -t photos < <(find /usr/share/backgrounds/mate/nature -name '*.jpg' | sort | head -4)
if [ ${#photos[@]} -eq 0 ]; then
  echo "bench/host: no photographs found (mate-backgrounds)" >&2
  exit 1
fi
for i in "${!photos[@]}"; do
  convert "${photos[$i]}" -resize 640x -depth 8 -type TrueColor "$out/photos/photo$i.pam"
  convert "${photos[$i]}" -resize 1280x -depth 8 -type TrueColor "$out/big/big$i.pam"
done
for i in $(seq 0 63); do
  src=$out/photos/photo$((i % ${#photos[@]})).pam
  x=$(( (i * 37) % 160 )); y=$(( (i * 23) % 80 ))
  convert "$src" -crop 480x320+$x+$y +repage -depth 8 "$out/batch/crop$(printf %02d "$i").pam"
done
prepare_done "$out"
