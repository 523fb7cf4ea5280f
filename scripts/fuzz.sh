#!/usr/bin/env bash
# Builds the fuzz targets of fuzz/ with clang's libFuzzer (and AddressSanitizer and
# UndefinedBehaviorSanitizer) into ./build-fuzz (or $BUILD_DIR), writes their seed corpora
# and runs each target in turn for SECONDS (600 unless given), printing how many inputs it
# ran. A finding stops the script; the input that caused it is left in build-fuzz/findings.
#
#   scripts/fuzz.sh [SECONDS]          TARGETS="fuzz_inflate" scripts/fuzz.sh 60
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-600}
build=${BUILD_DIR:-build-fuzz}
targets=${TARGETS:-fuzz_archive fuzz_inflate}

# What libFuzzer needs beyond the build's own packages.
scripts/setup.sh clang libclang-rt-14-dev

flags="-g -O1 -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined"
flags="$flags -fno-sanitize-recover=undefined"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DTOLMARIN_FUZZ=ON \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
for t in $targets; do
  cmake --build "$build" -j"${JOBS:-2}" --target "$t"
done

python3 fuzz/make_seeds.py "$build/seeds"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/findings"
for t in $targets; do
  corpus="$build/corpus/$t"
  mkdir -p "$corpus"
  case $t in
    fuzz_archive) seeds="$build/seeds/archive" ;;
    fuzz_inflate) seeds="$build/seeds/inflate" ;;
  esac
  log="$build/$t.log"
  echo "== $t for $seconds s (log: $log)"
  status=0
  "$build/bin/$t" "$corpus" "$seeds" -max_total_time="$seconds" -max_len=65536 -timeout=60 \
    -rss_limit_mb=2560 -print_final_stats=1 -artifact_prefix="$build/findings/$t-" \
    >"$log" 2>&1 || status=$?
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  echo "$t: ${runs:-?} inputs run, exit $status"
  if [ "$status" -ne 0 ]; then
    grep -m 5 -E 'FINDING|ERROR|runtime error' "$log" || tail -n 20 "$log"
    exit 1
  fi
done
