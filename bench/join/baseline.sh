#!/bin/sh
# The command-line pipeline the join is measured against:
# baseline.sh OUTFOLDER SCRATCH ARCHIVE... -> OUTFOLDER/joined.zip
set -e
out=$(cd "$1" && pwd) scratch=$2
shift 2
for archive; do
  # unzip exits 1 on warnings only; anything above is a failure.
  unzip -j -o -qq "$archive" -d "$scratch" || [ $? -eq 1 ]
done
cd "$scratch" && zip -q -r "$out/joined.zip" .
