# The steps every bench/<name>/prepare.sh shares; sourced by each, after
# which the script runs under `set -euo pipefail`.
set -euo pipefail

# prepare_once OUTDIR: makes OUTDIR, and ends the calling script when an
# earlier run already made every input there (prepare_done).
prepare_once() {
  mkdir -p "$1"
  if [ -f "$1/.done" ]; then exit 0; fi
}

# prepare_done OUTDIR: marks the inputs in OUTDIR as made.
prepare_done() {
  touch "$1/.done"
}

# need BENCH PACKAGE FILE...: ends the calling script with a message naming
# the Debian package that ships them when any of the files is missing.
need() {
  local bench=$1 package=$2 f
  shift 2
  for f in "$@"; do
    if [ ! -f "$f" ]; then
      echo "prepare $bench: $f missing (package $package)" >&2
      exit 1
    fi
  done
}
