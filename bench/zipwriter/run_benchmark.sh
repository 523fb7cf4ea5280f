#!/usr/bin/env bash
# Writer benchmark: packs one folder through CompressedFolder, without a record and with the
# record of the extraction that filled it, and the same folder with `zip -r`. Prints wall
# time, CPU time and peak resident memory (GNU time) and the archive size, and checks every
# archive with `unzip -t` and against the folder with Python's zipfile.
#
#   bench/zipwriter/run_benchmark.sh [BUILD_DIR] [--mb N] [--big] [--work DIR]
#   bench/zipwriter/run_benchmark.sh [BUILD_DIR] --archives DIR [--work DIR]
#
# By default the folder is made by make_folder.py (about 300 MB of text, structured binary
# and noise in small, medium and large files), and the record run packs the same files as
# extracted from the `zip -r` archive of it. With --archives the folder is what a join
# unpacks from DIR/*.zip (`unzip -j -o` of each in name order, later files winning), as the
# corpora of bench/join/make_corpora.py give it, and the record run records those archives.
# --big adds a folder holding one 1 GiB file, to show that memory does not grow with a file.
# Build first: cmake --build BUILD_DIR --target zipwriter_bench
set -euo pipefail
cd "$(dirname "$0")/../.."
build=build
mb=300
big=0
work=""
archives=""
while [ $# -gt 0 ]; do
  case "$1" in
    --mb) mb=$2; shift 2 ;;
    --archives) archives=$(realpath "$2"); shift 2 ;;
    --big) big=1; shift ;;
    --work) work=$2; shift 2 ;;
    *) build=$1; shift ;;
  esac
done
bench="$build/bin/zipwriter_bench"
if [ ! -x "$bench" ]; then
  echo "missing $bench: cmake --build $build --target zipwriter_bench" >&2
  exit 2
fi
bench=$(realpath "$bench")
if [ -z "$work" ]; then
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
fi
mkdir -p "$work"
work=$(realpath "$work")

rm -rf "$work/folder"
if [ -n "$archives" ]; then
  inputs=()
  while IFS= read -r archive; do inputs+=("$archive"); done \
    < <(find "$archives" -maxdepth 1 -name '*.zip' | LC_ALL=C sort)
  for archive in "${inputs[@]}"; do
    unzip -j -o -qq "$archive" -d "$work/folder" || true
  done
  echo "${#inputs[@]} archives unpacked: $(find "$work/folder" -type f | wc -l) files"
else
  python3 bench/zipwriter/make_folder.py "$work/folder" --mb "$mb"
fi

failed=0
row() { # name, time file, archive, folder[, bench output]
  local wall cpu peak size writer=-
  [ $# -ge 5 ] && writer=$(awk '/writer_seconds/ {print $2}' "$5")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$2")
  cpu=$(awk -F': ' '/User time/ {u=$2} /System time/ {s=$2} END {printf "%.2f", u + s}' "$2")
  peak=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$2")
  size=$(stat -c %s "$3")
  local check=ok
  if ! unzip -tqq "$3" >/dev/null 2>&1; then check="FAIL unzip -t"; fi
  if ! python3 - "$4" "$3" <<'PY'; then check="FAIL contents"; fi
import hashlib, os, sys, zipfile
folder, archive = sys.argv[1], sys.argv[2]
want = {}
for root, dirs, files in os.walk(folder):
    for d in dirs:
        want[os.path.relpath(os.path.join(root, d), folder) + '/'] = None
    for f in files:
        p = os.path.join(root, f)
        with open(p, 'rb') as data:
            want[os.path.relpath(p, folder)] = hashlib.sha256(data.read()).hexdigest()
got = {}
with zipfile.ZipFile(archive) as z:
    for i in z.infolist():
        got[i.filename] = None if i.is_dir() else hashlib.sha256(z.read(i)).hexdigest()
sys.exit(0 if want == got else 1)
PY
  [ "$check" = ok ] || failed=1
  printf '%-24s %8s %9s %8s s %8d KB %11d B  %s\n' "$1" "$writer" "$wall" "$cpu" "$peak" \
    "$size" "$check"
}

# Every timed run starts after `sync`, so no run pays for writing back what an earlier one
# left in the page cache.
# writer: the seconds CompressedFolder took; wall, cpu and peak_rss: the whole process, for
# the writer runs including the reading of the archives to make the record.
printf '%-24s %8s %9s %10s %11s %13s  %s\n' run writer wall cpu peak_rss archive check
# The baseline: the command-line packer at its default level 6.
sync
(cd "$work/folder" && /usr/bin/time -v zip -q -r "$work/zip-r.zip" . 2> "$work/zip-r.time")
row "zip -r" "$work/zip-r.time" "$work/zip-r.zip" "$work/folder"

sync
/usr/bin/time -v "$bench" "$work/folder" "$work/plain.zip" > "$work/plain.out" 2> "$work/plain.time"
row "writer, no record" "$work/plain.time" "$work/plain.zip" "$work/folder" "$work/plain.out"

if [ -n "$archives" ]; then
  # The folder as unpacked, with the record of that unpacking.
  sync
  /usr/bin/time -v "$bench" "$work/folder" "$work/record.zip" --flat "${inputs[@]}" \
    > "$work/record.out" 2> "$work/record.time"
  row "writer, with record" "$work/record.time" "$work/record.zip" "$work/folder" \
    "$work/record.out"
else
  # The same files as an extraction of zip-r.zip would give them, with its record: deflated
  # entries are copied, stored ones deflated.
  rm -rf "$work/extracted"
  unzip -qq "$work/zip-r.zip" -d "$work/extracted"
  sync
  /usr/bin/time -v "$bench" "$work/extracted" "$work/record.zip" "$work/zip-r.zip" \
    > "$work/record.out" 2> "$work/record.time"
  row "writer, with record" "$work/record.time" "$work/record.zip" "$work/extracted" \
    "$work/record.out"
fi

if [ "$big" = 1 ]; then
  mkdir -p "$work/big"
  python3 - "$work/big/one-gib.bin" <<'PY'
import random, sys
random.seed(5)
words = [''.join(random.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(random.randint(2, 9)))
         for _ in range(5000)]
block = ''.join(' '.join(random.choice(words) for _ in range(12)) + '\n'
                for _ in range(14000)).encode()[:1 << 20]
noise = random.randbytes(1 << 20)
with open(sys.argv[1], 'wb') as f:
    for i in range(1024):
        f.write(noise if i % 4 == 3 else block)
PY
  sync
  /usr/bin/time -v "$bench" "$work/big" "$work/big-writer.zip" > "$work/big.out" 2> "$work/big.time"
  row "writer, one 1 GiB file" "$work/big.time" "$work/big-writer.zip" "$work/big" "$work/big.out"
  sync
  (cd "$work/big" && /usr/bin/time -v zip -q -r "$work/big-zip-r.zip" . 2> "$work/big-zip-r.time")
  row "zip -r, one 1 GiB file" "$work/big-zip-r.time" "$work/big-zip-r.zip" "$work/big"
fi
exit $failed
