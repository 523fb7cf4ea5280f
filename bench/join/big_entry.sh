#!/usr/bin/env bash
# Peak memory of tolmarin-join with a 1 GB entry, once deflated and once stored in its
# archive (the stored one has to be compressed by the writer, the deflated one is copied).
# Usage: bench/join/big_entry.sh BUILD_DIR [SIZE_MB]
set -euo pipefail
build=${1:?build folder}
size_mb=${2:-1024}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
python3 - "$work/big.bin" "$size_mb" <<'PY'
import random, sys
# Text-like data that compresses about 3:1, the same on every run.
rng = random.Random(7)
words = [("%x" % rng.getrandbits(24)) * rng.randint(1, 3) for _ in range(4096)]
target = int(sys.argv[2]) * 1024 * 1024
with open(sys.argv[1], "wb") as f:
    written = 0
    while written < target:
        line = (" ".join(rng.choice(words) for _ in range(12)) + "\n").encode()
        block = line * 64
        f.write(block)
        written += len(block)
    f.truncate(target)
PY
(cd "$work" && zip -q -1 deflated.zip big.bin && zip -q -0 stored.zip big.bin)
rm "$work/big.bin"
for kind in deflated stored; do
  mkdir -p "$work/out-$kind"
  /usr/bin/time -v "$build/bin/tolmarin-join" -o "$work/out-$kind" "$work/$kind.zip" \
    > /dev/null 2> "$work/time-$kind.txt"
  seconds=$(grep 'Elapsed (wall clock)' "$work/time-$kind.txt" | awk '{print $NF}')
  peak=$(grep 'Maximum resident set size' "$work/time-$kind.txt" | awk '{printf "%.1f", $NF/1024}')
  unzip -tqq "$work/out-$kind/joined.zip" > /dev/null
  echo "$kind ${size_mb} MB entry: ${seconds} wall, peak RSS ${peak} MB, unzip -t ok"
  rm -rf "$work/out-$kind"
done
