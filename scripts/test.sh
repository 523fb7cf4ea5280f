#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole suite, widgets offscreen, and checks
# that the sources also compile for Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
export QT_QPA_PLATFORM=offscreen
reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
# The Windows syntax check compiles while the suite runs, at the lowest priority: much of the
# suite's time is spent waiting on the disk and on other programs, and the compiler takes only
# the processor time that the tests leave. Its report is held until the suite has ended.
nice -n 19 scripts/windows/syntax.sh >"$reports/syntax" 2>&1 &
syntax=$!
suite=0
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(nproc)" --timeout 600 |
  tee "$reports/suite" || suite=$?
status=0
wait "$syntax" || status=1
cat "$reports/syntax"
# CTest's summary stays the last word.
sed -n '/tests passed, /,$p' "$reports/suite"
[ "$suite" -eq 0 ] || status=$suite
exit "$status"
