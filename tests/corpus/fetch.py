#!/usr/bin/env python3
"""Fetches the Debian source packages whose test images make the hostile-files
corpus, and unpacks them into DIR/src/<package>/.

apt runs with a private configuration: its own sources list (deb-src entries
made from the machine's deb entries of the distribution's own suites), and its
own state, cache and list directories under DIR, so the machine's apt setup is
neither used for the package lists nor changed, and no root is needed. Packages
already unpacked are not fetched again. Only the download and the unpacking
happen; nothing is built.

Usage: fetch.py DIR [PACKAGE...]
"""

import glob
import os
import re
import shutil
import subprocess
import sys

# Source packages that carry test images, and where the images are.
PACKAGES = [
    "libpng1.6",  # contrib/pngsuite, contrib/testpngs (with crashers/)
    "jbigkit",  # examples/*.jbg
    "libjpeg-turbo",  # testimages/
    "giflib",  # pic/, doc/
    "openjpeg2",  # the few images of the source tree
    "jbig2dec",  # annex-h.jbig2
]

STAMP = ".unpacked"


def fail(msg):
    print(f"corpus fetch: {msg}", file=sys.stderr)
    sys.exit(1)


def os_codename():
    try:
        with open("/etc/os-release", encoding="utf-8") as f:
            for line in f:
                if line.startswith("VERSION_CODENAME="):
                    return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return ""


def one_line_entries(path):
    """Entries of a one-line-style list: (types, uris, suites, comps, signed_by)."""
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        for raw in f:
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            m = re.match(r"^(deb|deb-src)\s+(?:\[([^\]]*)\]\s+)?(\S+)\s+(\S+)\s*(.*)$", line)
            if not m:
                continue
            signed = ""
            for opt in (m.group(2) or "").split():
                if opt.startswith("signed-by="):
                    signed = opt.split("=", 1)[1]
            out.append(([m.group(1)], [m.group(3)], [m.group(4)], m.group(5).split(), signed))
    return out


def deb822_entries(path):
    """Entries of a deb822-style .sources file, same tuple as above."""
    out = []
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    for stanza in re.split(r"\n\s*\n", text):
        fields = {}
        key = None
        for raw in stanza.splitlines():
            if raw.startswith("#"):
                continue
            if raw[:1] in (" ", "\t") and key:
                fields[key] += "\n" + raw.strip()
                continue
            if ":" in raw:
                key, value = raw.split(":", 1)
                key = key.strip().lower()
                fields[key] = value.strip()
        if fields.get("enabled", "yes").lower() == "no" or "uris" not in fields:
            continue
        signed = fields.get("signed-by", "")
        if "\n" in signed or "BEGIN PGP" in signed:
            signed = ""  # an inline key: apt's own trusted keys have to do
        out.append(
            (
                fields.get("types", "").split(),
                fields["uris"].split(),
                fields.get("suites", "").split(),
                fields.get("components", "").split(),
                signed,
            )
        )
    return out


def machine_sources(codename):
    """deb-src lines for the distribution's own suites of the machine's deb entries."""
    entries = []
    if os.path.isfile("/etc/apt/sources.list"):
        entries += one_line_entries("/etc/apt/sources.list")
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
        entries += one_line_entries(path)
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        entries += deb822_entries(path)
    lines, suites = [], []
    for types, uris, entry_suites, comps, signed in entries:
        if "deb" not in types and "deb-src" not in types:
            continue
        # Only the distribution's own suites (bookworm, bookworm-updates,
        # bookworm-security): third-party repositories rarely publish sources.
        wanted = [
            s
            for s in entry_suites
            if s == codename or (s.startswith(codename + "-") and not s.endswith("-backports"))
        ]
        if not wanted or not comps:
            continue
        opts = f" [signed-by={signed}]" if signed else ""
        for uri in uris:
            for s in wanted:
                line = f"deb-src{opts} {uri} {s} {' '.join(comps)}"
                if line not in lines:
                    lines.append(line)
                if s not in suites:
                    suites.append(s)
    return lines, suites


def apt_options(root):
    opts = [
        "-o",
        f"Dir::Etc::SourceList={root}/apt/sources.list",
        "-o",
        f"Dir::Etc::SourceParts={root}/apt/sources.list.d",
        "-o",
        f"Dir::State={root}/apt/state",
        "-o",
        f"Dir::Cache={root}/apt/cache",
        "-o",
        "Debug::NoLocking=1",
        "-q",
    ]
    if os.geteuid() == 0:
        # Downloads land in our own directory, which apt's unprivileged user
        # may not reach; apt would fall back to root anyway, with a warning.
        opts += ["-o", "APT::Sandbox::User=root"]
    return opts


def run(cmd, cwd=None):
    res = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    return res.returncode, res.stdout


def main():
    if len(sys.argv) < 2:
        fail("usage: fetch.py DIR [PACKAGE...]")
    root = os.path.abspath(sys.argv[1])
    packages = sys.argv[2:] or PACKAGES
    todo = [p for p in packages if not os.path.exists(os.path.join(root, "src", p, STAMP))]
    if not todo:
        print(f"corpus fetch: {len(packages)} packages already unpacked in {root}/src")
        return
    for tool in ("apt-get", "dpkg-source"):
        if shutil.which(tool) is None:
            fail(f"{tool} not found (packages apt and dpkg-dev)")

    codename = os_codename()
    lines, suites = machine_sources(codename)
    if not lines:
        fail(
            "no deb entries for the distribution's suites"
            f" ('{codename}') in /etc/apt/sources.list or /etc/apt/sources.list.d/"
        )
    for d in ("apt/sources.list.d", "apt/state/lists/partial", "apt/cache/archives/partial"):
        os.makedirs(os.path.join(root, d), exist_ok=True)
    with open(os.path.join(root, "apt/sources.list"), "w", encoding="utf-8") as f:
        f.write("# made by fetch.py from the machine's apt sources; deb-src only\n")
        f.write("\n".join(lines) + "\n")

    opts = apt_options(root)
    print(f"corpus fetch: apt-get update ({len(lines)} deb-src entries)", flush=True)
    rc, out = run(["apt-get", *opts, "update"])
    if rc != 0:
        print(out, file=sys.stderr)
        fail(
            "apt-get update of the private source lists failed; the corpus needs the"
            " Debian archive (deb-src) to be reachable"
        )

    for pkg in todo:
        dl = os.path.join(root, "download", pkg)
        dest = os.path.join(root, "src", pkg)
        shutil.rmtree(dl, ignore_errors=True)
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dl)
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        # The newest version first; when a suite's pool does not serve it
        # (a mirror without the security archive), each suite's own version.
        log = []
        ok = False
        for wanted in [pkg] + [f"{pkg}/{s}" for s in suites]:
            for f in glob.glob(os.path.join(dl, "*.dsc")):
                os.remove(f)
            rc, out = run(["apt-get", *opts, "source", "--download-only", wanted], cwd=dl)
            log.append(f"$ apt-get source --download-only {wanted}\n{out}")
            dscs = glob.glob(os.path.join(dl, "*.dsc"))
            if rc == 0 and len(dscs) == 1:
                ok = True
                break
        if not ok:
            print("\n".join(log), file=sys.stderr)
            fail(f"could not download the source package {pkg}")
        dsc = dscs[0]
        rc, out = run(["dpkg-source", "--no-copy", "-x", dsc, dest])
        if rc != 0:
            print(out, file=sys.stderr)
            fail(f"dpkg-source could not unpack {os.path.basename(dsc)}")
        with open(os.path.join(dest, STAMP), "w", encoding="utf-8") as f:
            f.write(os.path.basename(dsc) + "\n")
        print(f"corpus fetch: {os.path.basename(dsc)[:-4]} unpacked", flush=True)
        shutil.rmtree(dl, ignore_errors=True)


if __name__ == "__main__":
    main()
