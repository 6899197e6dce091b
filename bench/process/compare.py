#!/usr/bin/env python3
"""Runs the same conversions with two rsimg builds (a reference, typically a
build of an earlier commit, and the one under test) and reports every output
that differs: the files written, what went to standard output, the exit
status and the messages (-v). A check that a change of speed changed no
result, not a benchmark.

Inputs: small images of every page layout made here by ImageMagick (odd
sizes, so that rows have padding), host/samples, and the whole-process
benchmark's files when --data is given (large ones only with --large).

Usage: compare.py --ref OLD/bin/rsimg --new NEW/bin/rsimg [--data DIR] [--large]
"""
import argparse
import itertools
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))

# Target formats with parameter sets (each set one conversion).
TARGETS = [
    ("PAM", [[]]),
    ("PNG", [[], ["ITYP=1"], ["ITYP=1", "DITH=0"], ["ITYP=2"], ["ITYP=5", "GRAY=1"], ["ITYP=9"],
             ["ITYP=9", "DITH=0"], ["ITYP=10"], ["ITYP=13"], ["ITYP=16", "GRAY=1"], ["ITYP=21"],
             ["INRL=1"], ["ITYP=21", "INRL=1"], ["ITYP=1", "INRL=1"]]),
    ("GIF", [[], ["DITH=0"], ["ITYP=2"], ["ITYP=5", "GRAY=1"], ["GRAY=1"]]),
    ("PBM", [[], ["DITH=0"], ["COMP=0"]]),
    ("PGM", [[], ["COMP=0"]]),
    ("PPM", [[], ["COMP=0"]]),
    ("JPEG", [[], ["ITYP=10"], ["JQLT=90"]]),
    ("JP2K", [[]]),
    ("WBMP", [[], ["DITH=0"]]),
    ("JNG", [[]]),
    ("PCX", [[], ["ITYP=1"], ["ITYP=5"], ["ITYP=9"], ["ITYP=9", "DITH=0"]]),
    ("DCX", [[]]),
    ("TGA", [[], ["ITYP=9"], ["ITYP=9", "DITH=0"], ["ITYP=10"], ["ITYP=21"]]),
]


def make_inputs(work, data, large):
    d = os.path.join(work, "in")
    os.makedirs(d)
    photo = "/usr/share/backgrounds/mate/nature/Aqua.jpg"
    src = photo if os.path.exists(photo) else "rose:"
    im = ["convert", src, "-strip", "-resize", "97x61!"]
    made = []

    def convert(name, *args):
        path = os.path.join(d, name)
        subprocess.run(im + list(args) + [path], check=True)
        made.append(path)

    convert("rgb.ppm", "-depth", "8")
    convert("rgb.pam", "-depth", "8")
    convert("rgba.png", "-alpha", "set", "-channel", "A", "-fx", "i/w", "+channel",
            "-define", "png:color-type=6")
    convert("gray.pgm", "-colorspace", "gray", "-depth", "8")
    convert("graya.png", "-colorspace", "gray", "-alpha", "set", "-channel", "A", "-fx", "j/h",
            "+channel", "-define", "png:color-type=4")
    convert("indexed.gif", "-colors", "200")
    convert("few.gif", "+dither", "-colors", "5")
    convert("mono.pbm", "-monochrome")
    convert("mono.png", "-monochrome", "-define", "png:color-type=3")
    convert("mono-rev.pcx", "-monochrome", "-negate", "-type", "palette")
    convert("indexed.tga", "-colors", "100", "-type", "palette")
    convert("rgba.tga", "-alpha", "set", "-channel", "A", "-fx", "i/w", "+channel")
    convert("photo.jpg", "-quality", "85")
    samples = os.path.join(ROOT, "host", "samples")
    if os.path.isdir(samples):
        made += [os.path.join(samples, f) for f in sorted(os.listdir(samples))
                 if f.endswith(".pam")]
    if data:
        small = ["small.jpg", "small.png", "small.gif", "small24.pcx", "small.jbg", "small.jb2",
                 "small.wbmp", "small.pbm", "small.ppm", "one.png"]
        big = ["big.jpg", "big.gif", "big8.pcx", "a4.jbg", "a4.pbm", "a4.wbmp", "photo.pam"]
        for f in small + (big if large else []):
            if os.path.exists(os.path.join(data, f)):
                made.append(os.path.join(data, f))
    return made


def run(rsimg, args, out_dir, stdin=None):
    with open(stdin or os.devnull, "rb") as f:
        p = subprocess.run([rsimg] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                           cwd=out_dir, stdin=f)
    return p.returncode, p.stdout, p.stderr.replace(out_dir.encode(), b"OUT")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--ref", required=True)
    ap.add_argument("--new", required=True)
    ap.add_argument("--data", default="")
    ap.add_argument("--large", action="store_true")
    a = ap.parse_args()
    a.ref, a.new = os.path.abspath(a.ref), os.path.abspath(a.new)
    work = tempfile.mkdtemp(prefix="rs-compare-")
    differ = 0
    total = 0
    ok = 0
    try:
        inputs = make_inputs(work, a.data, a.large)
        dirs = {}
        for side in ("ref", "new"):
            dirs[side] = os.path.join(work, side)
            os.makedirs(dirs[side])
        jobs = []
        for inp in inputs:
            big = os.path.getsize(inp) > 4 << 20 or os.path.basename(inp).startswith(("big", "a4"))
            for fmt, sets in TARGETS:
                if big and fmt in ("JP2K", "JNG", "DCX"):
                    continue  # slow and covered by the small inputs
                for params in sets:
                    if big and params and fmt not in ("PNG", "PBM", "WBMP", "PCX"):
                        continue
                    jobs.append((inp, fmt, params))
        for n, (inp, fmt, params) in enumerate(jobs):
            base = f"{n:04d}-{os.path.basename(inp)}.{fmt.lower()}"
            ps = list(itertools.chain.from_iterable(("-p", p) for p in params))
            if fmt == "PAM":
                variants = [("file", ["-v", "decode", inp, "-o", base]),
                            ("stdout", ["decode", inp, "-o", "-"])]
            else:
                variants = [("file", ["-v", "convert", inp, base, "--to", fmt] + ps),
                            ("stdout", ["convert", inp, "-", "--to", fmt] + ps)]
            # Standard input for some: a file given on standard input is read as
            # a pipe is.
            if params == [] and fmt in ("PAM", "PNG", "PPM") and \
                    inp.endswith((".pam", ".ppm", ".png", ".gif")):
                variants.append(("stdin", ["convert", "-", "-", "--to", fmt]))
            for kind, args in variants:
                total += 1
                res = {}
                for side in ("ref", "new"):
                    rs = a.ref if side == "ref" else a.new
                    code, out, err = run(rs, args, dirs[side], inp if kind == "stdin" else None)
                    f = os.path.join(dirs[side], base)
                    body = b""
                    if kind == "file" and os.path.exists(f):
                        with open(f, "rb") as fh:
                            body = fh.read()
                        os.unlink(f)
                    res[side] = (code, out, err, body)
                ok += res["ref"][0] == 0
                if res["ref"] != res["new"]:
                    differ += 1
                    what = [name for name, i in (("exit status", 0), ("standard output", 1),
                                                 ("messages", 2), ("file", 3))
                            if res["ref"][i] != res["new"][i]]
                    print(f"DIFFERS ({', '.join(what)}): rsimg {' '.join(args)}")
                    if "messages" in what:
                        print("  ref: " + res["ref"][2].decode(errors="replace").strip()[:400])
                        print("  new: " + res["new"][2].decode(errors="replace").strip()[:400])
        print(f"{total - differ} same, {differ} differ ({len(inputs)} inputs; {ok} of {total} "
              "conversions succeed)")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main())
