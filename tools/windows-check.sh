#!/usr/bin/env bash
# Runs the Windows build's rsimg.exe under Wine beside the Linux build's rsimg
# and compares what they make, byte for byte: every demo sample (host/samples)
# converted to every format rsimg.exe can write (and the demo's extra TGA and
# PNG variants), and each of those outputs decoded back to PAM by both. Prints
# a table, one line a format, and exits 1 when anything differs or fails.
#
# Usage: tools/windows-check.sh LINUX_RSIMG WINDOWS_RSIMG_EXE [WORK_DIR]
# WINE (default: wine64, or /usr/lib/wine/wine64) runs the executable;
# SAMPLES (a shell pattern, default *) picks the samples by name;
# WINEPREFIX is used as set (the run command keeps one in build-windows/);
# LARGE, when set, adds pages of user sizes (needs python3 and /usr/bin/time).
set -euo pipefail
linux=${1:?usage: tools/windows-check.sh LINUX_RSIMG WINDOWS_RSIMG_EXE [WORK_DIR]}
windows=${2:?usage: tools/windows-check.sh LINUX_RSIMG WINDOWS_RSIMG_EXE [WORK_DIR]}
here=$(cd "$(dirname "$0")/.." && pwd)
work=${3:-$(mktemp -d "${TMPDIR:-/tmp}/rsimg-windows-XXXXXX")}
mkdir -p "$work/linux" "$work/windows"
if [ -z "${WINE:-}" ]; then
  if command -v wine64 >/dev/null 2>&1; then WINE=wine64; else WINE=/usr/lib/wine/wine64; fi
fi
export WINEDEBUG=${WINEDEBUG:--all}
win() { "$WINE" "$windows" "$@"; }

failed=0
# The Windows executable must start and list the same formats.
if ! win --version >"$work/version.txt" 2>&1; then
  echo "rsimg.exe --version failed:" >&2
  cat "$work/version.txt" >&2
  exit 1
fi
sed -n '1,3p' "$work/version.txt"
win formats >"$work/windows/formats.txt"
"$linux" formats >"$work/linux/formats.txt"
if cmp -s "$work/linux/formats.txt" "$work/windows/formats.txt"; then
  echo "formats: the same table on both"
else
  echo "formats: the tables differ:"
  diff "$work/linux/formats.txt" "$work/windows/formats.txt" || true
  failed=1
fi
writable=$(awk 'NR > 1 && $NF ~ /write/ { print $2 }' "$work/windows/formats.txt")
[ -n "$writable" ] || { echo "rsimg.exe lists no writable format" >&2; exit 1; }

# Cases: "LABEL EXTENSION ARGS...", converted from every sample.
cases=()
for fmt in $writable; do
  ext=$(awk -v f="$fmt" '$2 == f { split($3, e, ","); print e[1] }' "$work/windows/formats.txt")
  cases+=("$fmt $ext")
done
cases+=("TGA-indexed tga -p ITYP=9 -p DITH=1" "PNG-16 png -p ITYP=5")

# One conversion and its decode on each side; prints "LABEL SAMPLE VERDICT".
run_case() {  # sample label ext args...
  local sample=$1 label=$2 ext=$3
  shift 3
  local name out verdict=same
  name=$(basename "$sample" .pam)
  out="$name.$label.$ext"
  "$linux" convert -q "$sample" "$work/linux/$out" "$@" >"$work/linux/$out.log" 2>&1 || verdict=linux-failed
  win convert -q "$sample" "$work/windows/$out" "$@" >"$work/windows/$out.log" 2>&1 ||
    verdict=windows-failed
  if [ "$verdict" = same ]; then
    if ! cmp -s "$work/linux/$out" "$work/windows/$out"; then
      verdict=differs
    else
      # Both read the file back the same way.
      "$linux" decode "$work/linux/$out" -o "$work/linux/$out.pam" >/dev/null 2>&1 || verdict=linux-decode-failed
      win decode "$work/linux/$out" -o "$work/windows/$out.pam" >/dev/null 2>&1 ||
        verdict=windows-decode-failed
      if [ "$verdict" = same ] && ! cmp -s "$work/linux/$out.pam" "$work/windows/$out.pam"; then
        verdict=decode-differs
      fi
    fi
  fi
  echo "$label $name $verdict"
}
export -f run_case win
export linux windows work WINE

jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 8 ] && jobs=8
for sample in "$here"/host/samples/${SAMPLES:-*}.pam; do
  for c in "${cases[@]}"; do
    # shellcheck disable=SC2086
    printf '%s\0' "$sample $c"
  done
done | xargs -0 -P "$jobs" -I{} bash -c 'run_case $1' _ {} >"$work/results.txt"

samples=$(for s in "$here"/host/samples/${SAMPLES:-*}.pam; do basename "$s" .pam; done)
printf '\n%-14s' format
for s in $samples; do printf ' %-14s' "$s"; done
printf '\n'
for c in "${cases[@]}"; do
  label=${c%% *}
  printf '%-14s' "$label"
  for s in $samples; do
    v=$(awk -v l="$label" -v s="$s" '$1 == l && $2 == s { print $3 }' "$work/results.txt")
    [ "$v" = same ] || failed=1
    printf ' %-14s' "${v:-missing}"
  done
  printf '\n'
done
# File names outside every legacy code page (Greek, Japanese, accents), read
# from a directory with a dot in its name: rsimg.exe opens, detects and
# writes them as they are, and what it makes and decodes is the Linux
# build's (run_case; its verdict is the last word of its line).
names="$work/names/dir.v2"
mkdir -p "$names"
first=$(ls "$here"/host/samples/${SAMPLES:-*}.pam | head -1)
cp "$first" "$names/Ωmega 日本 é.pam"
verdict=$(run_case "$names/Ωmega 日本 é.pam" names png | awk '{ print $NF }')
echo "names $(basename "$first" .pam) $verdict" >>"$work/results.txt"
[ "$verdict" = same ] || failed=1
printf '%-14s %s\n' names "$verdict (non-ASCII file names in a dotted directory)"
# Pages at the sizes users have (LARGE set): rows wider than 64 KiB and a page
# above 50 megapixels, made here, through the formats that hold them, with
# the peak memory of rsimg.exe's conversion under Wine.
if [ -n "${LARGE:-}" ]; then
  mkdir -p "$work/large"
  python3 - "$work/large" <<'PY'
import sys
def pam(path, w, h, depth, tupltype):
    with open(path, "wb") as f:
        f.write(b"P7\nWIDTH %d\nHEIGHT %d\nDEPTH %d\nMAXVAL 255\nTUPLTYPE %s\nENDHDR\n"
                % (w, h, depth, tupltype))
        for y in range(h):
            row = bytearray(w * depth)
            for x in range(0, w * depth, 64):
                v = ((x // 64) * 7 + y * 3) & 255
                row[x:x + 64] = bytes([v]) * min(64, w * depth - x)
            f.write(row)
pam(sys.argv[1] + "/wide.pam", 24000, 200, 3, b"RGB")            # rows of 72,000 bytes
pam(sys.argv[1] + "/big.pam", 7300, 7000, 1, b"GRAYSCALE")       # 51.1 megapixels
PY
  printf '\n%-14s %-28s %s\n' page format "peak of rsimg.exe (KiB)"
  for sample in "$work/large/wide.pam" "$work/large/big.pam"; do
    for c in "PNG png" "PPM ppm" "TGA tga" "PCX pcx" "JPEG jpg"; do
      read -r label ext <<<"$c"
      [ "$label" = PPM ] && [ "$sample" = "$work/large/big.pam" ] && label=PGM ext=pgm
      v=$(run_case "$sample" "$label" "$ext" | awk '{ print $3 }')
      echo "$label $(basename "$sample" .pam) $v" >>"$work/results.txt"
      [ "$v" = same ] || failed=1
      peak=$(/usr/bin/time -f %M "$WINE" "$windows" convert -q "$sample" "$work/large/peak.$ext" 2>&1 |
        tail -1)
      printf '%-14s %-28s %s\n' "$(basename "$sample" .pam)" "$label $v" "$peak"
    done
  done
fi
total=$(wc -l <"$work/results.txt")
bad=$(awk '$3 != "same"' "$work/results.txt" | wc -l)
echo
echo "outputs in $work"
echo "$((total - bad)) passed, $bad failed"
exit $failed
