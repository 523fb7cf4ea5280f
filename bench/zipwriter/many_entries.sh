#!/usr/bin/env bash
# Joins archives of many tiny entries with tolmarin-join and prints wall time and peak
# resident memory (GNU time) of the whole run, and the seconds until the joined archive was
# written. The scratch folder is given with --scratch, so the run's own removal of its
# private folder is not counted.
#
#   bench/zipwriter/many_entries.sh [BUILD_DIR] [--count N] [--archives K] [--work DIR]
#
# Defaults: 150000 entries in one archive. Build first:
#   cmake --build BUILD_DIR -j2 --target tolmarin-join unzip32 assets
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build
count=150000
archives=1
work=""
while [ $# -gt 0 ]; do
  case "$1" in
    --count) count=$2; shift 2 ;;
    --archives) archives=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    *) build=$1; shift ;;
  esac
done
join=$(realpath "$build/bin/tolmarin-join")
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
work=$(realpath "$work")
rm -rf "$work/in" "$work/scratch" "$work/scratch.zip" "$work/out"
mkdir -p "$work/in" "$work/out"
if [ "$archives" = 1 ]; then
  python3 bench/zipwriter/make_many.py "$work/in/many.zip" "$count"
else
  python3 bench/zipwriter/make_many.py "$work/in/many" "$count" "$archives"
fi
sync
/usr/bin/time -v -o "$work/time" "$join" --scratch "$work/scratch" -o "$work/out" \
  "$work"/in/*.zip > "$work/join.out"
wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time")
peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
check=ok
python3 - "$work/out/joined.zip" "$count" <<'PY' || check=FAIL
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    sys.exit(0 if z.testzip() is None and len(z.infolist()) == int(sys.argv[2]) else 1)
PY
printf '%d entries in %d archives: wall %s, peak %d KB, %s\n' "$count" "$archives" "$wall" \
  "$peak" "$check"
[ "$check" = ok ]
