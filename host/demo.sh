#!/usr/bin/env bash
# Converts the bundled samples between every format rsimg can write and
# shows what `rsimg info` and `rsimg check` see. Usage: host/demo.sh RSIMG
set -euo pipefail
rsimg=${1:?usage: host/demo.sh PATH_TO_RSIMG}
here=$(cd "$(dirname "$0")" && pwd)
out=$(mktemp -d "${TMPDIR:-/tmp}/rsimg-demo-XXXXXX")

echo "== rsimg --version"
"$rsimg" --version
echo
echo "== rsimg formats"
"$rsimg" formats
writable=$("$rsimg" formats | awk 'NR > 1 && $NF ~ /write/ { print $2 }')
echo
for sample in "$here"/samples/*.pam; do
  name=$(basename "$sample" .pam)
  echo "== $name.pam"
  "$rsimg" info "$sample"
  for fmt in $writable; do
    ext=$("$rsimg" formats | awk -v f="$fmt" '$2 == f { split($3, e, ","); print e[1] }')
    target="$out/$name.$ext"
    echo "-- convert to $fmt: $target"
    if "$rsimg" convert -v "$sample" "$target"; then
      "$rsimg" info "$target"
      "$rsimg" check "$target"
      "$rsimg" decode "$target" -o "$out/$name-from-$ext.pam"
    fi
  done
  # Indexed colours through the host's quantizer where a format stores them.
  for fmt in $writable; do
    case $fmt in
      TGA) "$rsimg" convert -v "$sample" "$out/$name-indexed.tga" -p ITYP=9 -p DITH=1 &&
        "$rsimg" check "$out/$name-indexed.tga" ;;
      PNG) "$rsimg" convert -v "$sample" "$out/$name-16.png" -p ITYP=5 &&
        "$rsimg" check "$out/$name-16.png" ;;
    esac
  done
  echo
done
if [ -z "$writable" ]; then
  echo "(no writable format is built yet: PAM to PAM only)"
  "$rsimg" convert "$here"/samples/*.pam -o "$out" --to PAM -j 2
  "$rsimg" check "$out"/*.pam
fi
echo "== output in $out"
ls -l "$out"
