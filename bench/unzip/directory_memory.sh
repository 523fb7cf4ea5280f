#!/usr/bin/env bash
# Peak memory of tolmarin-join on archives whose central directory holds millions of
# records (see make_directory_bomb.py), measured with /usr/bin/time -f %M.
#
#   bench/unzip/directory_memory.sh [BUILD_DIR] [RECORDS]
#
# Defaults: ./build and 6,000,000 records. The archives are written into a temporary folder
# and removed afterwards. The one-header archive must be refused with a peak of at most
# 256 MB; the script fails otherwise.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build}
records=${2:-6000000}
join="$build/bin/tolmarin-join"
[ -x "$join" ] || { echo "no $join: build first" >&2; exit 2; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/out"

status=0
for kind in one-header missing-headers; do
  archive="$work/$kind.zip"
  python3 bench/unzip/make_directory_bomb.py --records "$records" --kind "$kind" "$archive"
  set +e
  /usr/bin/time -f %M -o "$work/peak" "$join" -o "$work/out" "$archive" \
    >"$work/stdout" 2>"$work/stderr"
  code=$?
  set -e
  peak=$(tail -n 1 "$work/peak")
  printf '%-16s %6d MB archive  exit %d  peak %6d MB  %8d stderr lines\n' "$kind" \
    $(( $(stat -c %s "$archive") >> 20 )) "$code" $(( peak >> 10 )) \
    "$(wc -l <"$work/stderr")"
  head -n 1 "$work/stderr" | cut -c1-160
  if [ "$kind" = one-header ] && { [ "$code" -ne 1 ] || [ "$peak" -gt $((256 * 1024)) ]; }; then
    status=1
  fi
  rm -f "$archive"
done
exit $status
