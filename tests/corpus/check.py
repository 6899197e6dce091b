#!/usr/bin/env python3
"""Runs `rsimg check` over every image file of the unpacked source packages and
compares each verdict with a reference decoder's.

For every file: rsimg must not crash (exit status 0, 1 or 3 only), hang (a
time limit per file) or trip a sanitizer. Where the reference decodes the file
cleanly, rsimg must say ok, and page 0 decoded by `rsimg decode` must equal the
reference's pixels; where the reference rejects the file, rsimg must not say
plain ok (a failure or a warning). Where the reference decodes with a warning,
either verdict is fine, but an ok decode must still give its pixels.

Differences listed in known-differences.txt (file | ours | reference | why)
pass; any other difference fails the run, and so does a listed one that no
longer occurs (the list is kept exact).

Usage: check.py --rsimg PATH --corpus DIR [--known FILE] [--jobs N]
                [--timeout S] [--report FILE] [-v]
"""

import argparse
import concurrent.futures
import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

# Signatures that identify a format on their own.
STRONG_MAGIC = [
    (b"\x89PNG\r\n\x1a\n", "PNG"),
    (b"\x8bJNG\r\n\x1a\n", "JNG"),
    (b"GIF87a", "GIF"),
    (b"GIF89a", "GIF"),
    (b"\xff\xd8\xff", "JPEG"),
    (b"\x00\x00\x00\x0cjP  \r\n\x87\n", "JP2"),
    (b"\xff\x4f\xff\x51", "JP2"),
    (b"\x97JB2\r\n\x1a\n", "JBIG2"),
]

EXTENSIONS = {
    "png": "PNG",
    "jng": "JNG",
    "gif": "GIF",
    "jpg": "JPEG",
    "jpeg": "JPEG",
    "jpe": "JPEG",
    "jfif": "JPEG",
    "jbg": "JBIG",
    "bie": "JBIG",
    "jbig": "JBIG",
    "jb2": "JBIG2",
    "jbig2": "JBIG2",
    "jp2": "JP2",
    "j2k": "JP2",
    "j2c": "JP2",
    "jpc": "JP2",
    "jpx": "JP2",
    "jpf": "JP2",
    "pbm": "PNM",
    "pgm": "PNM",
    "ppm": "PNM",
    "pnm": "PNM",
    "tga": "TGA",
    "pcx": "PCX",
    "ico": "ICO",
    "bmp": "BMP",
    "dib": "BMP",
}

SKIPPED_FORMATS = {"BMP"}  # not a format of the plug-in

SANITIZER_MARKS = (
    "AddressSanitizer",
    "LeakSanitizer",
    "UndefinedBehaviorSanitizer",
    "runtime error:",
)


def classify(path):
    """The format a file claims to be, or None when it is no image file."""
    try:
        with open(path, "rb") as f:
            head = f.read(16)
    except OSError:
        return None
    for magic, fmt in STRONG_MAGIC:
        if head.startswith(magic):
            return fmt
    return EXTENSIONS.get(ext_of(path))


def ext_of(path):
    base = os.path.basename(path)
    return base.rsplit(".", 1)[1].lower() if "." in base else ""


def run(cmd, timeout, stdout=None):
    """(returncode or 'timeout', stderr text, stdout bytes when not redirected).
    The command runs in its own process group, all of which is killed when it
    is still running after timeout seconds."""
    proc = subprocess.Popen(
        cmd,
        stdin=subprocess.DEVNULL,
        stdout=stdout if stdout is not None else subprocess.PIPE,
        stderr=subprocess.PIPE,
        start_new_session=True,
    )
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.communicate()
        return "timeout", "", None
    return proc.returncode, err.decode("utf-8", "replace"), out


# ---------------------------------------------------------------- images


class Image:
    """width, height, depth (1 to 4), maxval and the interleaved samples (bytes
    for maxvals up to 255, else a list of ints)."""

    def __init__(self, width, height, depth, maxval, samples):
        self.width, self.height, self.depth = width, height, depth
        self.maxval, self.samples = maxval, samples


def _tokens(data, pos, count):
    """count header numbers of a PNM file from pos, skipping comments."""
    out = []
    while len(out) < count:
        while pos < len(data) and data[pos : pos + 1].isspace():
            pos += 1
        if data[pos : pos + 1] == b"#":
            while pos < len(data) and data[pos : pos + 1] not in (b"\n", b"\r"):
                pos += 1
            continue
        start = pos
        while pos < len(data) and data[pos : pos + 1].isdigit():
            pos += 1
        if start == pos:
            raise ValueError("bad PNM header")
        out.append(int(data[start:pos]))
    return out, pos + 1  # one whitespace byte ends the header


def _raw(data, maxval, count):
    if maxval < 256:
        if len(data) < count:
            raise ValueError("short image data")
        return bytes(data[:count])
    if len(data) < 2 * count:
        raise ValueError("short image data")
    return [(data[2 * i] << 8) | data[2 * i + 1] for i in range(count)]


def read_pnm(path):
    """The first image of a PBM/PGM/PPM/PAM file (raw or plain) as an Image."""
    with open(path, "rb") as f:
        data = f.read()
    magic = data[:2]
    if magic == b"P7":
        header_end = data.index(b"ENDHDR\n") + 7
        fields = {}
        for line in data[3 : header_end - 7].decode("ascii", "replace").splitlines():
            parts = line.split()
            if len(parts) >= 2 and not line.startswith("#"):
                fields[parts[0]] = parts[1]
        w, h = int(fields["WIDTH"]), int(fields["HEIGHT"])
        depth, maxval = int(fields["DEPTH"]), int(fields["MAXVAL"])
        return Image(w, h, depth, maxval, _raw(data[header_end:], maxval, w * h * depth))
    if magic in (b"P4", b"P1"):
        (w, h), pos = _tokens(data, 2, 2)
        out = bytearray(w * h)
        if magic == b"P4":
            row_bytes = (w + 7) // 8
            if len(data) < pos + row_bytes * h:
                raise ValueError("short image data")
            for y in range(h):
                row = data[pos + y * row_bytes : pos + (y + 1) * row_bytes]
                for x in range(w):
                    if not (row[x >> 3] >> (7 - (x & 7))) & 1:
                        out[y * w + x] = 255
        else:
            bits = [c for c in data[pos:] if c in b"01"]
            for i in range(min(len(bits), w * h)):
                out[i] = 0 if bits[i] == ord("1") else 255
        return Image(w, h, 1, 255, bytes(out))
    if magic in (b"P5", b"P6", b"P2", b"P3"):
        (w, h, maxval), pos = _tokens(data, 2, 3)
        depth = 1 if magic in (b"P5", b"P2") else 3
        count = w * h * depth
        if magic in (b"P5", b"P6"):
            return Image(w, h, depth, maxval, _raw(data[pos:], maxval, count))
        vals = [int(t) for t in data[pos:].split()[:count]]
        return Image(w, h, depth, maxval, bytes(vals) if maxval < 256 else vals)
    raise ValueError(f"not a PNM file: {magic!r}")


def colour_and_alpha(img):
    """(RGB samples, alpha samples or None) of an image, in its own maxval."""
    n = img.width * img.height
    s = img.samples
    d = img.depth
    if d in (1, 2):
        grey = s[0::d]
        rgb = bytearray(3 * n) if isinstance(s, bytes) else [0] * (3 * n)
        rgb[0::3] = grey
        rgb[1::3] = grey
        rgb[2::3] = grey
        return rgb, (s[1::2] if d == 2 else None)
    if d == 3:
        return s, None
    rgb = bytearray(3 * n) if isinstance(s, bytes) else [0] * (3 * n)
    rgb[0::3] = s[0::4]
    rgb[1::3] = s[1::4]
    rgb[2::3] = s[2::4]
    return rgb, s[3::4]


def scalings(v, m):
    """The 8-bit values that decoders make of sample v of maxval m: rounded or
    truncated scaling, the top 8 bits of a 2^n - 1 maxval above 255, and the
    8-bit samples a reference reduced to n significant bits (PNG sBIT), which
    shifted down give v again (a whole range then)."""
    out = {(v * 255 + m // 2) // m, v * 255 // m}
    bits = m.bit_length()
    if m == (1 << bits) - 1:
        if bits > 8:
            out.add(v >> (bits - 8))
        elif bits < 8:
            out.update(range(v << (8 - bits), (v + 1) << (8 - bits)))
    return out


def samples_differ(ours, ref, maxval):
    """(count, first index) of our 8-bit samples that do not match the
    reference's samples of the given maxval."""
    if maxval == 255:
        if bytes(ours) == bytes(ref):
            return 0, None
        bad = [i for i, (a, b) in enumerate(zip(ours, ref)) if a != b]
        return len(bad), bad[0]
    table = {}
    bad = []
    for i, (a, b) in enumerate(zip(ours, ref)):
        ok = table.get(b)
        if ok is None:
            ok = table[b] = scalings(b, maxval)
        if a not in ok:
            bad.append(i)
    return len(bad), (bad[0] if bad else None)


def compare(ours, ref):
    """None when the pixels agree, else a short description of the difference.

    Colour is compared everywhere; alpha only where both sides deliver it
    (where only rsimg has it, it must be opaque)."""
    if (ours.width, ours.height) != (ref.width, ref.height):
        return f"size {ours.width}x{ours.height} vs {ref.width}x{ref.height}"
    oc, oa = colour_and_alpha(ours)
    rc, ra = colour_and_alpha(ref)
    diffs = []
    bad, first = samples_differ(oc, rc, ref.maxval)
    if bad:
        px = first // 3
        diffs.append(
            f"colour: {bad} samples differ, first at ({px % ours.width},{px // ours.width}):"
            f" {tuple(oc[3 * px : 3 * px + 3])} vs {tuple(rc[3 * px : 3 * px + 3])}"
            f" of maxval {ref.maxval}"
        )
    if oa is not None and ra is not None:
        bad, first = samples_differ(oa, ra, ref.maxval)
        if bad:
            diffs.append(f"alpha: {bad} samples differ, first at pixel {first}")
    elif oa is not None and ra is None and bytes(oa).count(255) != len(oa):
        diffs.append("alpha where the reference has none")
    return "; ".join(diffs) or None


# ---------------------------------------------------------------- references


# Reference messages about the reference's own output, not about the file.
BENIGN = (
    # pngtopam writes sBIT-reduced samples (compared at that precision) and
    # says so, or says that it cannot and writes every bit.
    "Image has fewer significant bits",
    "cannot handle different bit depths for color channels",
    "writing file with",
)


def magick():
    for name in ("convert-im6.q16", "magick", "convert"):
        if shutil.which(name):
            return name
    return None


def reference(fmt, path, tmp, timeout, djpeg12=None):
    """(verdict, output image path or None, note). Verdicts: clean, warn, reject, none.
    djpeg12: a djpeg of 12-bit samples, for the files the 8-bit djpeg refuses
    for their precision."""
    out = os.path.join(tmp, "ref.pnm")

    def to_file(cmd):
        with open(out, "wb") as f:
            return run(cmd, timeout, stdout=f)[:2]

    if fmt == "PNG":
        rc, err = to_file(["pngtopam", "-alphapam", path])
        tool = "pngtopam"
    elif fmt == "JPEG":
        rc, err = to_file(["djpeg", "-pnm", path])
        tool = "djpeg"
        if rc == 1 and "data precision 12" in err and djpeg12:
            rc, err = to_file([djpeg12, "-pnm", path])
            tool = "djpeg12"
        if rc == 2:  # libjpeg's "warning" exit status: the image was written
            return "warn", out, f"{tool}: {first_line(err)}"
    elif fmt == "GIF":
        rc, err = to_file(["giftopnm", "-image=all", path])
        tool = "giftopnm"
    elif fmt == "JBIG":
        rc, err, _ = run(["jbgtopbm", path, out], timeout)
        tool = "jbgtopbm"
    elif fmt == "JBIG2":
        rc, err, _ = run(["jbig2dec", "-t", "pbm", "-o", out, path], timeout)
        tool = "jbig2dec"
        if rc == 0 and "FATAL" in err:
            rc = 1
    elif fmt == "JP2":
        with open(path, "rb") as f:
            head = f.read(12)
        link = os.path.join(tmp, "in.jp2" if head.startswith(b"\x00\x00\x00\x0c") else "in.j2k")
        os.symlink(os.path.abspath(path), link)
        rc, err, _ = run(["opj_decompress", "-quiet", "-i", link, "-o", out], timeout)
        tool = "opj_decompress"
    elif fmt == "PNM":
        rc, err = to_file(["pamtopnm", path])
        tool = "pamtopnm"
    elif fmt in ("TGA", "PCX"):
        tool = "tgatoppm" if fmt == "TGA" else "pcxtoppm"
        rc, err = to_file([tool, path])
    elif fmt == "ICO" and magick():
        rc, err, _ = run([magick(), f"{fmt.lower()}:{path}[0]", "-depth", "8", f"pam:{out}"], timeout)
        tool = "ImageMagick"
    else:
        return "none", None, "no reference tool"
    if rc == "timeout":
        return "reject", None, f"{tool}: timed out"
    if rc != 0:
        return "reject", None, f"{tool}: exit {rc}: {first_line(err)}"
    err = "\n".join(ln for ln in err.splitlines() if not any(b in ln for b in BENIGN))
    if err.strip():
        return "warn", out, f"{tool}: {first_line(err)}"
    return "clean", out, tool


def first_line(text):
    lines = [ln.strip() for ln in text.strip().splitlines() if ln.strip()]
    return (lines[0][:160] + (f" (+{len(lines) - 1} lines)" if len(lines) > 1 else "")) if lines else ""


# ---------------------------------------------------------------- ours


def sanitizer_text(err):
    return any(mark in err for mark in SANITIZER_MARKS)


def ours_check(rsimg, path, timeout):
    """(verdict, note). Verdicts: ok, warn, fail, crash, hang, sanitizer."""
    rc, err, out = run([rsimg, "check", "--json", path], timeout)
    if rc == "timeout":
        return "hang", f"no answer within {timeout} s"
    if sanitizer_text(err):
        return "sanitizer", err.strip()
    if rc < 0:
        return "crash", f"signal {-rc}"
    if rc not in (0, 1, 3):
        return "crash", f"exit status {rc}: {first_line(err)}"
    try:
        doc = json.loads(out.decode("utf-8", "replace"))
        entry = doc["files"][0]
    except (ValueError, KeyError, IndexError):
        return ("fail" if rc else "crash"), f"unreadable output: {first_line(err)}"
    # A warning alone exits 1 as a failure does: the entry tells them apart.
    if not entry.get("ok", False):
        pages = entry.get("pages", [])
        status = entry.get("status") or next(
            (p["status"] for p in pages if p.get("status") != "ok"), "failed"
        )
        return "fail", status
    statuses = [p.get("status") for p in entry.get("pages", [])]
    bad = [s for s in statuses if s != "ok"]
    if bad or rc == 3:
        return "warn", ", ".join(sorted(set(bad))) or "warning"
    return "ok", f"{len(statuses)} page{'s' if len(statuses) != 1 else ''}"


def ours_decode(rsimg, path, tmp, timeout):
    """(Image or None, note) of page 0 as rsimg decodes it."""
    out = os.path.join(tmp, "ours.pam")
    # The stored pixels, as the reference decoders give them: neither gamma
    # nor an Exif orientation applied.
    rc, err, _ = run([rsimg, "decode", "--no-gamma", "--no-auto-orient", path, "-o", out],
                     timeout)
    if rc == "timeout":
        return None, "decode: hang"
    if sanitizer_text(err):
        return None, "decode: sanitizer: " + err.strip()
    if rc != 0:
        return None, f"decode: exit {rc}: {first_line(err)}"
    return read_pnm(out), ""


# ---------------------------------------------------------------- one file


class Result:
    def __init__(self, rel, fmt):
        self.rel, self.fmt = rel, fmt
        self.ours = self.ours_note = ""
        self.ref = self.ref_note = ""
        self.pixels = "not compared"  # equal, differ, not compared
        self.pixel_note = ""
        self.difference = None  # (ours, reference) of a mismatch, else None
        self.detail = ""


def examine(args, root, rel, fmt):
    res = Result(rel, fmt)
    path = os.path.join(root, rel)
    with tempfile.TemporaryDirectory(prefix="rscorpus") as tmp:
        res.ours, res.ours_note = ours_check(args.rsimg, path, args.timeout)
        res.ref, ref_image, res.ref_note = reference(fmt, path, tmp, args.timeout, args.djpeg12)
        if res.ours in ("crash", "hang", "sanitizer"):
            res.difference = (res.ours, res.ref)
            res.detail = res.ours_note
            return res
        if res.ref == "clean" and res.ours != "ok":
            res.difference = (res.ours, res.ref)
            res.detail = f"rsimg: {res.ours_note}"
        elif res.ref == "reject" and res.ours == "ok":
            res.difference = (res.ours, res.ref)
            res.detail = res.ref_note
        if res.ours == "ok" and ref_image and os.path.getsize(ref_image) > 0:
            try:
                ref_img = read_pnm(ref_image)
            except (ValueError, KeyError, IndexError) as e:
                res.pixel_note = f"reference output unreadable: {e}"
                return res
            ours_img, note = ours_decode(args.rsimg, path, tmp, args.timeout)
            if ours_img is None:
                if "sanitizer" in note or "hang" in note:
                    res.difference = ("sanitizer" if "sanitizer" in note else "hang", res.ref)
                else:
                    res.difference = ("pixels", res.ref)
                res.detail = note
                return res
            diff = compare(ours_img, ref_img)
            if diff is None:
                res.pixels = "equal"
            else:
                res.pixels = "differ"
                res.pixel_note = diff
                if res.difference is None:
                    res.difference = ("pixels", res.ref)
                    res.detail = diff
    return res


# ---------------------------------------------------------------- main


def load_known(path):
    known = {}
    if not path or not os.path.exists(path):
        return known
    with open(path, encoding="utf-8") as f:
        for num, raw in enumerate(f, 1):
            line = raw.strip()
            if not line or line.startswith("#"):
                continue
            parts = [p.strip() for p in line.split("|")]
            if len(parts) < 4 or not parts[3]:
                sys.exit(f"{path}:{num}: expected 'file | ours | reference | why'")
            known[(parts[0], parts[1], parts[2])] = parts[3]
    return known


def collect(root):
    files = []
    for dirpath, dirnames, filenames in os.walk(root):
        dirnames.sort()
        for name in sorted(filenames):
            full = os.path.join(dirpath, name)
            if os.path.islink(full) or not os.path.isfile(full):
                continue
            fmt = classify(full)
            if fmt:
                files.append((os.path.relpath(full, root), fmt))
    return files


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--rsimg", required=True)
    ap.add_argument("--corpus", required=True, help="directory holding src/<package>/")
    ap.add_argument("--known", default=os.path.join(os.path.dirname(__file__), "known-differences.txt"))
    ap.add_argument("--jobs", type=int, default=os.cpu_count() or 2)
    ap.add_argument("--timeout", type=float, default=20.0)
    ap.add_argument("--report", help="write every file's verdicts here (tab-separated)")
    ap.add_argument("-v", "--verbose", action="store_true")
    args = ap.parse_args()
    args.rsimg = os.path.abspath(args.rsimg)
    # The 12-bit djpeg that a build with the 12-bit JPEG coder puts beside
    # rsimg is the reference for 12-bit files.
    args.djpeg12 = os.path.join(os.path.dirname(args.rsimg), "djpeg12")
    if not os.access(args.djpeg12, os.X_OK):
        args.djpeg12 = None

    root = os.path.join(args.corpus, "src")
    if not os.path.isdir(root):
        print(f"corpus check: {root} is missing: fetch the corpus first (./run corpus)")
        return 1
    if not os.access(args.rsimg, os.X_OK):
        print(f"corpus check: {args.rsimg} is not an executable")
        return 1
    known = load_known(args.known)
    files = collect(root)
    skipped = [f for f in files if f[1] in SKIPPED_FORMATS]
    files = [f for f in files if f[1] not in SKIPPED_FORMATS]

    start = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        results = list(pool.map(lambda f: examine(args, root, f[0], f[1]), files))
    elapsed = time.monotonic() - start

    seen_known, new = set(), []
    for r in results:
        if r.difference is None:
            continue
        key = (r.rel, r.difference[0], r.difference[1])
        if key in known:
            seen_known.add(key)
        else:
            new.append(r)
    examined = {r.rel for r in results}
    stale = [k for k in known if k not in seen_known and k[0] in examined]
    absent = [k for k in known if k[0] not in examined]

    if args.report:
        with open(args.report, "w", encoding="utf-8") as f:
            f.write("file\tformat\tours\tours_note\treference\treference_note\tpixels\tpixel_note\n")
            for r in results:
                f.write(
                    "\t".join(
                        [r.rel, r.fmt, r.ours, r.ours_note.replace("\n", " ")[:300], r.ref,
                         r.ref_note, r.pixels, r.pixel_note]
                    )
                    + "\n"
                )

    # Summary: per format, rsimg's and the reference's verdicts and the outcome.
    fmts = sorted({r.fmt for r in results})
    cols = ["format", "files", "ok", "warn", "fail", "crash", "ref clean", "ref warn",
            "ref reject", "no ref", "px equal", "px differ", "agree", "known", "new"]
    rows = []
    for fmt in fmts + ["all"]:
        rs = [r for r in results if fmt in ("all", r.fmt)]
        key = lambda r: (r.rel, *r.difference)  # noqa: E731
        rows.append(
            [fmt, len(rs),
             sum(r.ours == "ok" for r in rs), sum(r.ours == "warn" for r in rs),
             sum(r.ours == "fail" for r in rs),
             sum(r.ours in ("crash", "hang", "sanitizer") for r in rs),
             sum(r.ref == "clean" for r in rs), sum(r.ref == "warn" for r in rs),
             sum(r.ref == "reject" for r in rs), sum(r.ref == "none" for r in rs),
             sum(r.pixels == "equal" for r in rs), sum(r.pixels == "differ" for r in rs),
             sum(r.difference is None for r in rs),
             sum(r.difference is not None and key(r) in seen_known for r in rs),
             sum(r.difference is not None and key(r) not in seen_known for r in rs)]
        )
    widths = [max(len(str(c)), *(len(str(row[i])) for row in rows)) for i, c in enumerate(cols)]
    print(f"corpus check: {len(results)} image files in {root}"
          f" ({len(skipped)} BMP skipped), {elapsed:.1f} s, rsimg {args.rsimg}")
    print("  " + "  ".join(str(c).rjust(w) for c, w in zip(cols, widths)))
    for row in rows:
        print("  " + "  ".join(str(c).rjust(w) for c, w in zip(row, widths)))

    if args.verbose:
        for r in results:
            print(f"  {r.rel}: {r.fmt} ours={r.ours} ({r.ours_note[:80]}) ref={r.ref}"
                  f" ({r.ref_note}) pixels={r.pixels} {r.pixel_note}")
    if seen_known:
        print(f"known differences ({len(seen_known)}, listed in {os.path.basename(args.known)}):")
        for k in sorted(seen_known):
            print(f"  {k[0]}: rsimg {k[1]}, reference {k[2]}: {known[k]}")
    for r in new:
        print(f"NEW DIFFERENCE {r.rel} | {r.difference[0]} | {r.difference[1]} | {r.detail}")
        if r.ours == "sanitizer":
            print("    " + r.ours_note.replace("\n", "\n    ")[:4000])
    for k in stale:
        print(f"LISTED DIFFERENCE NOT SEEN (fixed? remove its line): {' | '.join(k)}")
    for k in absent:
        print(f"note: listed file not in the corpus: {k[0]}")
    if new or stale:
        print(f"corpus check: FAILED ({len(new)} new differences, {len(stale)} stale lines)")
        return 1
    print("corpus check: passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
