#!/usr/bin/env python3
"""Checks the run-time search paths (DT_RUNPATH and DT_RPATH) of every ELF
file of a build tree's bin/ and lib/, and of the same tree installed into a
temporary prefix: each entry must be absolute or start with $ORIGIN. An empty
entry or a relative one is searched from the current directory, so a library
of that name lying where rsimg runs would be loaded instead of the real one.

Usage: check_runpaths.py --readelf READELF --build BUILD_DIR [--cmake CMAKE]
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile


def elf_files(root):
    for dirpath, _, names in os.walk(root):
        for n in sorted(names):
            p = os.path.join(dirpath, n)
            if os.path.islink(p) or not os.path.isfile(p):
                continue
            with open(p, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    yield p


def bad_entries(readelf, path):
    """The offending entries of path's runpaths, as text; [] when sound."""
    out = subprocess.run([readelf, "-dW", path], capture_output=True, text=True).stdout
    bad = []
    for kind, value in re.findall(r"\((RUNPATH|RPATH)\)\s+Library r(?:un)?path: \[(.*)\]", out):
        for entry in value.split(":"):
            if entry == "":
                bad.append(f"{kind} [{value}] has an empty entry (the current directory)")
            elif not (entry.startswith("/") or entry.startswith("$ORIGIN") or
                      entry.startswith("${ORIGIN}")):
                bad.append(f"{kind} [{value}] has the relative entry '{entry}'")
    return bad


def check_tree(readelf, roots):
    problems, count = [], 0
    for root in roots:
        if not os.path.isdir(root):
            continue
        for p in elf_files(root):
            count += 1
            problems += [f"{p}: {b}" for b in bad_entries(readelf, p)]
    return problems, count


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--readelf", required=True)
    ap.add_argument("--build", required=True)
    ap.add_argument("--cmake", default="")
    a = ap.parse_args()
    problems, count = check_tree(a.readelf, [os.path.join(a.build, d) for d in ("bin", "lib")])
    if count == 0:
        problems.append(f"no ELF files under {a.build}/bin or lib")
    if a.cmake:
        with tempfile.TemporaryDirectory(prefix="rs-runpaths-") as stage:
            p = subprocess.run([a.cmake, "--install", a.build, "--prefix", stage],
                               capture_output=True, text=True)
            if p.returncode != 0:
                problems.append(f"cmake --install failed: {p.stderr.strip()[-500:]}")
            else:
                installed, n = check_tree(a.readelf, [stage])
                problems += installed
                if n == 0:
                    problems.append("the install put down no ELF files")
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
