#!/usr/bin/env python3
"""Checks which codec libraries an rsimg process loads: decoding a file of one
format loads the library of that format's coder (the inflater for PNG)
and none of the others (zlib among them), decoding a GIF or PCX none, and
`rsimg --version` loads none (the loader's LD_DEBUG=libs report tells). The
JBIG input is made by jbigkit's pbmtojbg, when installed.

Usage: check_codec_loading.py --rsimg RSIMG --sample PAM NAME=SONAME...
"""
import argparse
import os
import shutil
import subprocess
import sys
import tempfile

# The libraries each decode needs, by the names the build gives them: a PNG's
# image data (of the sample's size) is inflated through ISA-L in a build that
# has it, through zlib otherwise; the other formats need their own coder's
# library and no zlib.
CASES = [("png", None), ("jpg", {"JPEG"}), ("jp2", {"OPENJPEG"}), ("jbg", {"JBIG"}),
         ("jb2", {"JBIG2DEC"}), ("gif", set()), ("pcx", set())]


def loaded(cmd):
    env = dict(os.environ, LD_DEBUG="libs")
    p = subprocess.run(cmd, env=env, capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)} failed: {p.stderr[-400:]}")
    return {os.path.basename(line.split()[-1]) for line in p.stderr.splitlines()
            if "calling init:" in line}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rsimg", required=True)
    ap.add_argument("--sample", required=True)
    ap.add_argument("sonames", nargs="+")
    a = ap.parse_args()
    sonames = dict(s.split("=", 1) for s in a.sonames)
    problems = []
    with tempfile.TemporaryDirectory(prefix="rs-loading-") as d:
        grey = os.path.join(d, "grey.pbm")
        subprocess.run([a.rsimg, "-q", "convert", a.sample, grey], check=True)
        runs = [("--version", [a.rsimg, "--version"], set())]
        for ext, need in CASES:
            if need is None:
                need = {"ISAL"} if "ISAL" in sonames else {"ZLIB"}
            if any(n not in sonames for n in need):
                continue  # that coder is not built
            src = os.path.join(d, "in." + ext)
            if ext == "jbg":
                # rsimg does not write JBIG; jbigkit's own tool does.
                if not shutil.which("pbmtojbg"):
                    continue
                subprocess.run(["pbmtojbg", grey, src], check=True)
            else:
                # The bi-level formats from a bi-level page.
                origin = grey if ext == "jb2" else a.sample
                subprocess.run([a.rsimg, "-q", "convert", origin, src], check=True)
            out = os.path.join(d, "out.pam")
            runs.append((f"decoding .{ext}", [a.rsimg, "-q", "decode", src, "-o", out], need))
        for what, cmd, need in runs:
            got = loaded(cmd)
            for name, soname in sonames.items():
                if name in need and soname not in got:
                    problems.append(f"{what}: {soname} was not loaded")
                elif name not in need and soname in got:
                    problems.append(f"{what}: {soname} was loaded, though not needed")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
