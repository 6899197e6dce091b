#!/usr/bin/env python3
"""Whole-process benchmarks: rsimg against the reference command-line tool of
each format, decoding and encoding the same files (bench/process/prepare.sh),
each command a process of its own timed by hyperfine, pinned to one CPU.

For every row the two commands are timed in alternating rounds (ours, peer,
then peer, ours, ...) and the times of all rounds pooled, so that a change of
load on the machine between them weighs on both. The ratio is the peer's
median over ours: above 1 rsimg is faster. Peak memory is the largest
resident set (GNU time's %M) of each command, the median of three runs, next
to the size of the decoded page (the frame buffer).

Usage: process.py --rsimg BUILD/bin/rsimg --data DIR [--filter WORD]
       [--rounds N] [--cpu N] [--json OUT] [--no-batch]
"""
import argparse
import filecmp
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile


def mib(n):
    return n / (1024.0 * 1024.0)


class Case:
    """One row: our command and the peer's, with the outputs they write. A
    peer that writes to standard output gets peer_stdout as its file."""

    def __init__(self, group, name, ours, peer, peer_name, frame, our_out=None, peer_out=None,
                 peer_stdout=None, same=False):
        self.group, self.name = group, name
        self.ours, self.peer, self.peer_name = ours, peer, peer_name
        self.frame = frame
        self.our_out, self.peer_out, self.peer_stdout = our_out, peer_out, peer_stdout
        self.same = same  # the outputs are expected to be byte-identical


def cases(rsimg, d, o):
    """The rows, for inputs in d and outputs in o."""
    big_rgb = 3840 * 2160 * 3
    small_rgb = 64 * 64 * 3
    a4 = 2480 * 3508 // 8
    small_mono = 64 * 64 // 8
    r = [rsimg, "-q"]
    rows = []

    def decode(name, src, tool, frame, pnm="ppm", same=True, via_stdout=True, tool_args=None):
        out = f"{o}/{name}.ours.{pnm}"
        peer_out = f"{o}/{name}.peer.{pnm}"
        if tool_args is None:
            peer = [tool, f"{d}/{src}"]
        else:
            peer = tool_args(f"{d}/{src}", peer_out)
        rows.append(Case("decode", name, r + ["convert", f"{d}/{src}", out], peer, tool, frame,
                         our_out=out, peer_out=peer_out,
                         peer_stdout=peer_out if via_stdout else None, same=same))

    # rsimg decode writes PAM; djpeg the same pixels as PPM.
    rows.append(Case("decode", "jpeg 3840x2160 -> PAM", r + ["decode", f"{d}/big.jpg", "-o",
                                                            f"{o}/jpeg.pam"],
                     ["djpeg", "-outfile", f"{o}/jpeg.peer.ppm", f"{d}/big.jpg"], "djpeg",
                     big_rgb))
    djpeg = lambda src, out: ["djpeg", "-outfile", out, src]
    decode("jpeg 3840x2160", "big.jpg", "djpeg", big_rgb, tool_args=djpeg, via_stdout=False,
           same=False)
    decode("jpeg progressive 3840x2160", "progressive.jpg", "djpeg", big_rgb, tool_args=djpeg,
           via_stdout=False, same=False)
    decode("jpeg 64x64", "small.jpg", "djpeg", small_rgb, tool_args=djpeg, via_stdout=False,
           same=False)
    opj = lambda src, out: ["opj_decompress", "-quiet", "-i", src, "-o", out]
    decode("jpeg2000 3840x2160", "big.jp2", "opj_decompress", big_rgb, tool_args=opj,
           via_stdout=False)
    decode("jpeg2000 64x64", "small.jp2", "opj_decompress", small_rgb, tool_args=opj,
           via_stdout=False)
    decode("png 3840x2160", "big.png", "pngtopam", big_rgb)
    decode("png 64x64", "small.png", "pngtopam", small_rgb)
    decode("gif 3840x2160", "big.gif", "giftopnm", 3840 * 2160)
    decode("gif 64x64", "small.gif", "giftopnm", 64 * 64)
    decode("pcx 24-bit 3840x2160", "big24.pcx", "pcxtoppm", big_rgb)
    decode("pcx 8-bit 3840x2160", "big8.pcx", "pcxtoppm", 3840 * 2160)
    decode("pcx 24-bit 64x64", "small24.pcx", "pcxtoppm", small_rgb)
    jbg = lambda src, out: ["jbgtopbm", src, out]
    decode("jbig A4", "a4.jbg", "jbgtopbm", a4, pnm="pbm", tool_args=jbg, via_stdout=False)
    decode("jbig 64x64", "small.jbg", "jbgtopbm", small_mono, pnm="pbm", tool_args=jbg,
           via_stdout=False)
    if os.path.exists(f"{d}/a4.jb2"):
        jb2 = lambda src, out: ["jbig2dec", "-t", "pbm", "-o", out, src]
        decode("jbig2 A4", "a4.jb2", "jbig2dec", a4, pnm="pbm", tool_args=jb2, via_stdout=False)
        decode("jbig2 64x64", "small.jb2", "jbig2dec", small_mono, pnm="pbm", tool_args=jb2,
               via_stdout=False)
    decode("wbmp A4", "a4.wbmp", "wbmptopbm", a4, pnm="pbm")
    decode("wbmp 64x64", "small.wbmp", "wbmptopbm", small_mono, pnm="pbm")

    def encode(name, src, target, peer, peer_name, frame, params=(), same=False):
        out = f"{o}/{name.replace(' ', '_')}.ours.{target}"
        peer_out = f"{o}/{name.replace(' ', '_')}.peer.{target}"
        ours = r + ["convert", f"{d}/{src}", out] + [x for p in params for x in ("-p", p)]
        rows.append(Case("encode", name, ours, peer, peer_name, frame, our_out=out,
                         peer_out=peer_out, peer_stdout=peer_out, same=same))

    encode("jpeg q75 from PPM", "photo.ppm", "jpg", ["cjpeg", "-quality", "75", f"{d}/photo.ppm"],
           "cjpeg", big_rgb, params=["JQLT=75"])
    encode("jpeg q75 from PAM", "photo.pam", "jpg", ["cjpeg", "-quality", "75", f"{d}/photo.ppm"],
           "cjpeg", big_rgb, params=["JQLT=75"])
    encode("ppm from PAM", "photo.pam", "ppm", ["pamtopnm", f"{d}/photo.pam"], "pamtopnm", big_rgb,
           same=True)
    # Adaptive filtering (FILT=5) as pnmtopng does, for files of about its size.
    encode("png from PPM", "photo.ppm", "png", ["pnmtopng", f"{d}/photo.ppm"], "pnmtopng", big_rgb,
           params=["FILT=5"])
    # The page held is the 24-bit one read from the PPM.
    encode("gif from 256-colour PPM", "palette.ppm", "gif", ["pamtogif", f"{d}/palette.ppm"],
           "pamtogif", big_rgb)
    encode("pcx 8-bit from 256-colour PPM", "palette.ppm", "pcx",
           ["ppmtopcx", "-8bit", f"{d}/palette.ppm"], "ppmtopcx", big_rgb, params=["ITYP=9"])
    encode("pcx 24-bit from PPM", "photo.ppm", "pcx", ["ppmtopcx", "-24bit", f"{d}/photo.ppm"],
           "ppmtopcx", big_rgb)
    encode("wbmp from PBM", "a4.pbm", "wbmp", ["pbmtowbmp", f"{d}/a4.pbm"], "pbmtowbmp", a4,
           same=True)
    encode("pbm from WBMP", "a4.wbmp", "pbm", ["wbmptopbm", f"{d}/a4.wbmp"], "wbmptopbm", a4,
           same=True)

    # Start-up: a 1x1 page.
    rows.append(Case("start-up", "png 1x1 -> PAM", r + ["decode", f"{d}/one.png", "-o",
                                                       f"{o}/one.pam"],
                     ["pngtopam", f"{d}/one.png"], "pngtopam", 3,
                     peer_stdout=f"{o}/one.peer.pam"))
    return rows


def pnm_pixels(path):
    """The pixel bytes of a PNM or PAM file (the header, which tools word
    differently, skipped); None for another file."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"P7":
        end = data.find(b"ENDHDR\n")
        return data[end + 7:] if end >= 0 else None
    if data[:2] not in (b"P4", b"P5", b"P6"):
        return None
    fields, i = 0, 2
    want = 2 if data[:2] == b"P4" else 3
    while fields < want and i < len(data):
        while i < len(data) and (data[i:i + 1].isspace() or data[i:i + 1] == b"#"):
            if data[i:i + 1] == b"#":
                while i < len(data) and data[i:i + 1] != b"\n":
                    i += 1
            i += 1
        while i < len(data) and data[i:i + 1].isdigit():
            i += 1
        fields += 1
    return data[i + 1:]


def same_output(a, b):
    if filecmp.cmp(a, b, shallow=False):
        return True
    pa, pb = pnm_pixels(a), pnm_pixels(b)
    return pa is not None and pa == pb


def hyperfine(cmd, runs, stdout_file, cpu):
    """Times of runs runs of cmd, in seconds."""
    with tempfile.NamedTemporaryFile(suffix=".json", delete=False) as tf:
        out_json = tf.name
    try:
        hf = ["hyperfine", "-N", "--warmup", "1", "--runs", str(runs), "--export-json", out_json,
              "--output", stdout_file or "null", "--", subprocess.list2cmdline(cmd)]
        if cpu is not None:
            hf = ["taskset", "-c", str(cpu)] + hf
        p = subprocess.run(hf, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if p.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)}: {p.stderr.strip()[-300:]}")
        with open(out_json) as f:
            return json.load(f)["results"][0]["times"]
    finally:
        os.unlink(out_json)


def peak_kib(cmd, stdout_file, cpu):
    """Median of three maximum resident set sizes, in KiB."""
    peaks = []
    for _ in range(3):
        full = ["/usr/bin/time", "-f", "%M"] + cmd
        if cpu is not None:
            full = ["taskset", "-c", str(cpu)] + full
        with open(stdout_file or os.devnull, "wb") as out:
            p = subprocess.run(full, stdout=out, stderr=subprocess.PIPE, text=True)
        lines = p.stderr.strip().splitlines()
        try:
            peaks.append(int(lines[-1]))
        except (IndexError, ValueError):
            return None
    return statistics.median(peaks)


def time_case(c, rounds, cpu):
    # A first run tells the length; each round then lasts about a second.
    probe = hyperfine(c.ours, 2, None, cpu)
    runs = max(3, min(40, int(1.0 / max(min(probe), 1e-4))))
    ours, peer = [], []
    for i in range(rounds):
        order = [(c.ours, None, ours), (c.peer, c.peer_stdout, peer)]
        if i % 2:
            order.reverse()
        for cmd, so, acc in order:
            acc.extend(hyperfine(cmd, runs, so, cpu))
    return statistics.median(ours), statistics.median(peer)


def batch_scaling(rsimg, data, work):
    """Speed-up of rsimg convert -j N over -j 1 on 64 photographic crops,
    without pinning, up to the machine's cores."""
    crops = os.path.join(work, "crops")
    os.makedirs(crops, exist_ok=True)
    files = []
    for i in range(64):
        f = os.path.join(crops, f"crop{i:02d}.ppm")
        if not os.path.exists(f):
            x, y = (i * 97) % 3200, (i * 61) % 1800
            subprocess.run(["pamcut", "-left", str(x), "-top", str(y), "-width", "640", "-height",
                            "360", os.path.join(data, "photo.ppm")], stdout=open(f, "wb"),
                           check=True)
        files.append(f)
    cores = os.cpu_count() or 1
    counts = [n for n in (1, 2, 4, 8, 16, 32, 64) if n <= cores]
    if cores not in counts:
        counts.append(cores)
    outdir = os.path.join(work, "batch-out")
    os.makedirs(outdir, exist_ok=True)
    result = {}
    for n in counts:
        cmd = [rsimg, "-q", "convert"] + files + ["-o", outdir, "--to", "PNG", "-j", str(n)]
        result[n] = statistics.median(hyperfine(cmd, 5, None, None))
    return result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rsimg", required=True)
    ap.add_argument("--data", required=True)
    ap.add_argument("--filter", default="")
    ap.add_argument("--rounds", type=int, default=int(os.environ.get("RS_BENCH_ROUNDS", "3")))
    # The last CPU by default: bench/run.sh pins the benchmark binaries to the
    # second one.
    ap.add_argument("--cpu", default=os.environ.get("RS_BENCH_CPU", str((os.cpu_count() or 1) - 1)))
    ap.add_argument("--json", default="")
    ap.add_argument("--no-batch", action="store_true")
    a = ap.parse_args()
    cpu = None if a.cpu in ("", "none") or not shutil.which("taskset") else a.cpu
    # Outputs go to memory (tmpfs) where there is one: what is timed is the
    # programs, not the file system's flushing of replaced files.
    shm = "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None
    work = tempfile.mkdtemp(prefix="rs-process-", dir=shm)
    out = os.path.join(work, "out")
    os.makedirs(out)
    report = {"rows": [], "batch": {}}
    try:
        rows = [c for c in cases(os.path.abspath(a.rsimg), os.path.abspath(a.data), out)
                if a.filter in c.name or a.filter in c.group]
        # The resident set of an rsimg that does next to nothing (libraries,
        # the plug-in): what a page adds is measured above it.
        base = peak_kib([a.rsimg, "-q", "decode", os.path.join(a.data, "one.png"), "-o",
                         os.path.join(out, "base.pam")], None, cpu) or 0
        base_mb = mib(base * 1024)
        print(f"(peak memory: largest resident set; rsimg's 'over page' is (peak - "
              f"{base_mb:.1f} MB of an idle rsimg) / page size)")
        head = (f"{'':36} {'rsimg':>9} {'peer':>9} {'ratio':>6}  {'rsimg':>8} {'peer':>8} "
                f"{'page':>8} {'over':>6}")
        print(head)
        print(f"{'':36} {'ms':>9} {'ms':>9} {'':>6}  {'peak MB':>8} {'peak MB':>8} "
              f"{'MB':>8} {'page':>6}  peer")
        group = None
        for c in rows:
            if c.group != group:
                group = c.group
                print(f"-- {group}")
            try:
                ours, peer = time_case(c, a.rounds, cpu)
            except RuntimeError as e:
                print(f"  {c.name}: failed: {e}")
                continue
            po = peak_kib(c.ours, None, cpu)
            pp = peak_kib(c.peer, c.peer_stdout, cpu)
            same = ""
            if c.same and c.our_out and c.peer_out and os.path.exists(c.our_out) and \
                    os.path.exists(c.peer_out):
                same = "same pixels" if same_output(c.our_out, c.peer_out) else "PIXELS DIFFER"
            if c.group == "encode" and not c.same and c.our_out and c.peer_out and \
                    os.path.exists(c.our_out) and os.path.exists(c.peer_out):
                sizes = os.path.getsize(c.our_out) / max(1, os.path.getsize(c.peer_out))
                same = f"output {sizes:.2f}x the size"
            ratio = peer / ours if ours > 0 else 0
            page = mib(c.frame)
            po_mb = mib(po * 1024) if po else 0
            pp_mb = mib(pp * 1024) if pp else 0
            rel = f"{(po_mb - base_mb) / page:6.2f}" if page >= 1 else f"{'-':>6}"
            print(f"  {c.name:34} {ours * 1e3:9.2f} {peer * 1e3:9.2f} {ratio:5.2f}x  "
                  f"{po_mb:8.1f} {pp_mb:8.1f} {page:8.1f} {rel}  {c.peer_name} {same}".rstrip(),
                  flush=True)
            report["rows"].append({"group": c.group, "name": c.name, "rsimg_ms": ours * 1e3,
                                   "peer_ms": peer * 1e3, "ratio": ratio, "peer": c.peer_name,
                                   "rsimg_peak_mb": po_mb, "peer_peak_mb": pp_mb,
                                   "page_mb": page, "rsimg_idle_mb": base_mb, "same": same})
        if not a.filter or "start" in a.filter:
            # Start-up alone: rsimg --version (loads the plug-in and asks its
            # codecs' versions) and --help (loads nothing), against a netpbm
            # tool printing its version, timed in alternating rounds.
            peer = ["pamtopnm", "-version"]
            cmds = [("rsimg --version", [a.rsimg, "--version"]),
                    ("rsimg --help", [a.rsimg, "--help"])]
            times = {name: [] for name, _ in cmds}
            peer_times = []
            for i in range(max(1, a.rounds)):
                order = cmds + [("peer", peer)]
                if i % 2:
                    order.reverse()
                for name, cmd in order:
                    t = hyperfine(cmd, 40, None, cpu)
                    (peer_times if name == "peer" else times[name]).extend(t)
            pt = statistics.median(peer_times)
            print("-- start-up")
            for name, _ in cmds:
                v = statistics.median(times[name])
                print(f"  {name:34} {v * 1e3:9.2f} {pt * 1e3:9.2f} {pt / v:5.2f}x  "
                      f"{' '.join(peer)} (goal: under 3 ms)")
            report["version_ms"] = statistics.median(times["rsimg --version"]) * 1e3
            report["help_ms"] = statistics.median(times["rsimg --help"]) * 1e3
            report["startup_peer_ms"] = pt * 1e3
        if not a.no_batch and (not a.filter or "batch" in a.filter):
            scaling = batch_scaling(a.rsimg, a.data, work)
            t1 = scaling[1]
            print("-- batch: 64 crops of 640x360 PPM to PNG, rsimg convert -j N (not pinned; "
                  f"{os.cpu_count()} cores, other load on the machine counts)")
            for n, t in scaling.items():
                print(f"  -j {n:<3} {t * 1e3:8.1f} ms  speed-up {t1 / t:5.2f}x  "
                      f"({t1 / t / n:4.2f} of N)")
            report["batch"] = {str(n): t * 1e3 for n, t in scaling.items()}
    finally:
        shutil.rmtree(work, ignore_errors=True)
    if a.json:
        with open(a.json, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    sys.exit(main())
