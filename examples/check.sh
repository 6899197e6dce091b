#!/usr/bin/env bash
# Builds the embedder example against an installed rsformats, through the
# CMake package and through pkg-config, with nothing but the install to find
# it in, and checks what it prints against the installed rsimg: format id,
# page count, and per page the size and a checksum of the RGBA pixels
# (rsimg decode's PAM, widened to RGBA the way the kit widens pages).
#
#   examples/check.sh PREFIX WORKDIR [FILE...]
#
# PREFIX is the install (cmake --install BUILD --prefix PREFIX), WORKDIR is
# emptied and takes the builds and the test images. The images are a PNG with
# alpha, a JPEG and an animated GIF made here with ImageMagick and gifsicle,
# and the FILEs given (a JBIG2 file among them, say).
set -euo pipefail
prefix=$(cd "${1:?usage: examples/check.sh PREFIX WORKDIR [FILE...]}" && pwd)
work=${2:?usage: examples/check.sh PREFIX WORKDIR [FILE...]}
shift 2
here=$(cd "$(dirname "$0")" && pwd)
rsimg=$prefix/bin/rsimg
fail() {
  echo "examples/check.sh: $*" >&2
  exit 1
}
[ -x "$rsimg" ] || fail "no rsimg in $prefix/bin"
# WORKDIR is removed first: never the root, the install or its parent.
case $(realpath -m "$work") in
  / | "$prefix" | "$prefix"/* | "$(dirname "$prefix")") fail "will not empty $work" ;;
esac
rm -rf "$work"
mkdir -p "$work/images" "$work/pc" "$work/out"
work=$(cd "$work" && pwd)

echo "-- the embedder through find_package(rsformats CONFIG)"
cmake -S "$here" -B "$work/cmake" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF >/dev/null
found=$(sed -n 's/^rsformats_DIR:PATH=//p' "$work/cmake/CMakeCache.txt")
case $found in
  "$prefix"/*) echo "rsformats_DIR=$found" ;;
  *) fail "the CMake package was found outside $prefix: $found" ;;
esac
cmake --build "$work/cmake" >/dev/null

echo "-- the embedder through pkg-config"
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ -d "$PKG_CONFIG_PATH" ] || PKG_CONFIG_PATH=$(dirname "$(find "$prefix" -name rsformats.pc | head -1)")
# Only the install's .pc files: no system directory is searched.
export PKG_CONFIG_LIBDIR=$PKG_CONFIG_PATH
libdir=$(pkg-config --variable=libdir rsformats)
echo "pkg-config: $(pkg-config --cflags --libs rsformats)"
make -s -C "$work/pc" -f "$here/Makefile" LDFLAGS="-Wl,-rpath,$libdir" >/dev/null

# Both load the kit, and so the plug-in beside it, from the install.
for bin in "$work/cmake/decode" "$work/pc/decode"; do
  kit=$(ldd "$bin" | awk '$1 ~ /^librshostkit/ { print $3 }')
  [ "$(realpath "$(dirname "$kit")")" = "$(realpath "$libdir")" ] ||
    fail "$bin loads the host kit from '$kit', not from $libdir"
done

echo "-- test images"
img=$work/images
convert -size 61x37 gradient:'#ff2000'-'#0030ff' \( -size 61x37 gradient:white-'#00000040' \) \
  -alpha off -compose copy-opacity -composite -depth 8 "$img/alpha.png"
convert -size 59x41 gradient:yellow-navy -quality 85 "$img/photo.jpg"
# Three frames at offsets over a white screen, each disposal kind once, and
# a copy gifsicle optimised (transparent pixels, cropped frames), which must
# decode to the same pages.
convert -delay 5 -size 48x32 xc:white \
  \( -size 20x10 xc:red -set page +5+4 -set dispose previous \) \
  \( -size 16x16 xc:blue -set page +20+10 -set dispose background \) \
  \( -size 30x8 xc:green -set page +2+22 \) "$img/anim.gif"
gifsicle -O2 "$img/anim.gif" -o "$img/anim-opt.gif"
files=("$img/alpha.png" "$img/photo.jpg" "$img/anim.gif" "$img/anim-opt.gif" "$@")

# What rsimg reports for the same files, in the embedder's words.
expected() {
  python3 - "$rsimg" "$work/out" "$@" <<'EOF'
import json, subprocess, sys

rsimg, out, files = sys.argv[1], sys.argv[2], sys.argv[3:]


def fnv1a(data):
    h = 0xcbf29ce484222325
    for b in data:
        h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h


def pam_rgba(path):
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    fields = dict(line.split(None, 1) for line in data[:end].decode().splitlines()[1:-1])
    w, h, depth = int(fields["WIDTH"]), int(fields["HEIGHT"]), int(fields["DEPTH"])
    if int(fields["MAXVAL"]) != 255:
        sys.exit(f"{path}: maxval {fields['MAXVAL']}")
    px = data[end:end + w * h * depth]
    if len(px) != w * h * depth:
        sys.exit(f"{path}: short")
    rgba = bytearray()
    for i in range(0, len(px), depth):
        s = px[i:i + depth]
        if depth == 1:
            rgba += bytes((s[0], s[0], s[0], 255))
        elif depth == 2:
            rgba += bytes((s[0], s[0], s[0], s[1]))
        elif depth == 3:
            rgba += s + b"\xff"
        else:
            rgba += s
    return w, h, fnv1a(rgba)


for name in files:
    info = json.loads(subprocess.run([rsimg, "info", "--json", name], check=True,
                                     capture_output=True).stdout)["files"][0]
    pages = info["pages"]
    print(f"{name}: {info['format']}, {pages} page{'' if pages == 1 else 's'}")
    for p in range(pages):
        pam = f"{out}/page.pam"
        # The stored pixels, as the kit gives them (no Exif orientation applied).
        subprocess.run([rsimg, "decode", "--no-auto-orient", name, "--page", str(p), "-o", pam],
                       check=True)
        w, h, sum_ = pam_rgba(pam)
        described = info["page_info"][p]
        if (described["width"], described["height"]) != (w, h):
            sys.exit(f"{name}: page {p}: rsimg info says {described['width']}x"
                     f"{described['height']}, decode {w}x{h}")
        print(f"  page {p}: {w}x{h} fnv1a64 {sum_:016x}")
EOF
}

echo "-- decoding ${#files[@]} files"
expected "${files[@]}" >"$work/expected.txt"
"$work/cmake/decode" "${files[@]}" >"$work/cmake.txt"
"$work/pc/decode" "${files[@]}" >"$work/pc.txt"
diff -u "$work/expected.txt" "$work/cmake.txt" || fail "decode (CMake) differs from rsimg"
diff -u "$work/expected.txt" "$work/pc.txt" || fail "decode (pkg-config) differs from rsimg"
sed "s|$work/images/||" "$work/cmake.txt"
# Beyond agreeing with rsimg: the PNG as ImageMagick decodes it, and the
# optimised GIF as the plain one.
png_sum=$(convert "$img/alpha.png" -depth 8 rgba:- | python3 -c '
import sys
h = 0xcbf29ce484222325
for b in sys.stdin.buffer.read():
    h = ((h ^ b) * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
print(f"{h:016x}")')
grep -A1 "alpha.png: PNG" "$work/cmake.txt" | grep -q "fnv1a64 $png_sum" ||
  fail "the PNG's RGBA differs from ImageMagick's ($png_sum)"
[ "$(grep -A4 'anim.gif:' "$work/cmake.txt" | tail -4)" = \
  "$(grep -A4 'anim-opt.gif:' "$work/cmake.txt" | tail -4)" ] ||
  fail "the optimised GIF decodes to other pages than the plain one"
# Formats the files must have come as, so a wrong detection cannot pass.
for want in PNG JPEG GIF; do
  grep -q ": $want, " "$work/cmake.txt" || fail "no $want file was decoded"
done
if "$work/cmake/decode" "$work/missing.png" 2>"$work/err.txt"; then
  fail "decode of a missing file exited 0"
fi
echo "examples: ok ($(grep -c '^  page' "$work/cmake.txt") pages; both builds agree with rsimg)"
