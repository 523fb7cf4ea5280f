#!/usr/bin/env bash
# Extraction benchmark: builds an archive holding one 200 MB deflated entry, extracts it
# through UnzipToFolder (the join run's road: binding, library, libzip) and reports the time
# and the peak memory of the whole process. Goal: peak resident memory under 64 MB, whatever
# the entry size.
#
#   bench/unzip/run_benchmark.sh [BUILD_DIR]     (default: build)
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-${BUILD_DIR:-build}}
bench="$build/bin/unzip_bench"
if [ ! -x "$bench" ]; then
  echo "missing $bench: cmake --build $build --target unzip_bench" >&2
  exit 2
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

python3 - "$work/big.zip" <<'PY'
import random, sys, zipfile
# Text-like data that deflates about 2:1, not a run of zeros: 1 MiB of random words, written
# 200 times, each copy numbered so no two are alike.
random.seed(1)
words = [''.join(random.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(random.randint(2, 9)))
         for _ in range(5000)]
block = bytearray()
while len(block) < (1 << 20) - 100:
    block += (' '.join(random.choice(words) for _ in range(12)) + '\n').encode()
with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=6) as z:
    with z.open('big.txt', 'w') as f:
        for i in range(200):
            f.write(b'copy %d\n' % i)
            f.write(block)
PY

size_of() { stat -c %s "$1"; }
echo "archive: $(size_of "$work/big.zip") bytes"
/usr/bin/time -v "$bench" "$work/big.zip" "$work/out" > "$work/bench.txt" 2> "$work/time.txt"
cat "$work/bench.txt"
extracted=$(size_of "$work/out/big.txt")
peak_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt")
echo "extracted: $extracted bytes"
echo "wall_clock: $wall"
echo "peak_rss_kb: $peak_kb ($((peak_kb / 1024)) MB)"
if [ "$peak_kb" -ge $((64 * 1024)) ]; then
  echo "FAIL: peak memory is not under 64 MB" >&2
  exit 1
fi
echo "OK: peak memory under 64 MB"
