#!/usr/bin/env bash
# Extraction benchmark (see run_benchmark.py): a 200 MB entry and 200 archives of small
# files, extracted through UnzipToFolder; prints times and peak memory, fails when the peak
# reaches 64 MB.
#
#   bench/unzip/run_benchmark.sh [BUILD_DIR] [run_benchmark.py options]
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-${BUILD_DIR:-build}}
shift || true
exec python3 bench/unzip/run_benchmark.py --build "$build" "$@"
