#!/usr/bin/env bash
# Inputs of the whole-process benchmarks, made once in OUTDIR: a photograph
# of mate-backgrounds at 3840x2160 and 64x64 in every photographic format, a
# 256-colour version of it (GIF, 8-bit PCX), and a text-like A4 page at
# 300 dpi (2480x3508) and a 64x64 crop of it in the bi-level formats. The
# files are written by the reference tools themselves (cjpeg, opj_compress,
# pnmtopng, pamtogif, ppmtopcx, pbmtojbg, pbmtowbmp); JBIG2 by make_jbig2
# of the build tree (BUILD/bin), there being no JBIG2 encoder in Debian.
# Usage: bench/process/prepare.sh OUTDIR [BUILD]
. "$(dirname "${BASH_SOURCE[0]}")/../common/prepare_common.sh"
out=$1
build=${2:-}
# Absolute, as the script works in OUTDIR.
[ -n "$build" ] && [ -d "$build" ] && build=$(cd "$build" && pwd)
[ -f "$out/.done" ] && exit 0
mkdir -p "$out"
photo=/usr/share/backgrounds/mate/nature/Aqua.jpg
need process mate-backgrounds "$photo"
cd "$out"

convert "$photo" -strip -resize 3840x2160^ -gravity center -extent 3840x2160 -depth 8 photo.ppm
convert photo.ppm -resize 64x64! -depth 8 small.ppm
pamtopam <photo.ppm >photo.pam
convert photo.ppm +dither -colors 256 -depth 8 palette.ppm
convert small.ppm +dither -colors 256 -depth 8 small-palette.ppm

cjpeg -quality 90 -outfile big.jpg photo.ppm
cjpeg -quality 90 -progressive -outfile progressive.jpg photo.ppm
cjpeg -quality 90 -outfile small.jpg small.ppm
opj_compress -i photo.ppm -o big.jp2 >/dev/null
opj_compress -i small.ppm -o small.jp2 >/dev/null
pnmtopng photo.ppm >big.png
pnmtopng small.ppm >small.png
pamtogif palette.ppm >big.gif 2>/dev/null
pamtogif small-palette.ppm >small.gif 2>/dev/null
ppmtopcx -24bit photo.ppm >big24.pcx 2>/dev/null
ppmtopcx -8bit palette.ppm >big8.pcx 2>/dev/null
ppmtopcx -24bit small.ppm >small24.pcx 2>/dev/null

# A page of "text": lines of words made of 40 glyph shapes, each glyph a
# few strokes in a 20x30 cell, from a fixed seed.
python3 - <<'PY'
import random
rnd = random.Random(7)
W, H = 2480, 3508
glyphs = []
for _ in range(40):
    g = [[0] * 20 for _ in range(30)]
    for _ in range(rnd.randint(2, 4)):
        if rnd.random() < 0.5:
            x = rnd.randint(2, 15); y0 = rnd.randint(2, 12); y1 = rnd.randint(y0 + 8, 27)
            for y in range(y0, y1):
                for dx in range(3):
                    g[y][x + dx] = 1
        else:
            y = rnd.randint(4, 24); x0 = rnd.randint(1, 8); x1 = rnd.randint(x0 + 6, 19)
            for x in range(x0, x1):
                for dy in range(3):
                    g[y + dy][x] = 1
    glyphs.append(g)
RB = (W + 7) // 8
page = [bytearray(RB) for _ in range(H)]
y = 180
while y + 30 < H - 180:
    x = 200
    while True:
        n = rnd.randint(2, 9)
        if x + n * 22 > W - 200:
            break
        for _ in range(n):
            g = glyphs[rnd.randrange(40)]
            for gy in range(30):
                row = page[y + gy]
                for gx in range(20):
                    if g[gy][gx]:
                        px = x + gx
                        row[px >> 3] |= 0x80 >> (px & 7)
            x += 22
        x += 26
    y += 46
def pbm(path, rows, w):
    with open(path, "wb") as f:
        f.write(b"P4\n%d %d\n" % (w, len(rows)))
        for r in rows:
            f.write(r)
pbm("a4.pbm", page, W)
pbm("small.pbm", [r[25:33] for r in page[180:244]], 64)
PY
pbmtojbg a4.pbm a4.jbg
pbmtojbg small.pbm small.jbg
pbmtowbmp a4.pbm >a4.wbmp
pbmtowbmp small.pbm >small.wbmp
convert -size 1x1 xc:red -depth 8 one.ppm
pnmtopng one.ppm >one.png
maker=${build:+$build/bin/make_jbig2}
if [ -n "$maker" ] && [ -x "$maker" ]; then
  "$maker" a4.pbm a4.jb2
  "$maker" small.pbm small.jb2
else
  echo "bench/process: no make_jbig2 in the build tree; JBIG2 rows are skipped" >&2
fi
touch .done
