#!/usr/bin/env bash
# Installs what is missing, builds and runs the whole suite, widgets offscreen, and checks
# that the sources also compile for Windows.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh
export QT_QPA_PLATFORM=offscreen
status=0
# Before the suite, so that CTest's summary stays the last word.
scripts/windows/syntax.sh || status=1
ctest --test-dir "${BUILD_DIR:-build}" --output-on-failure -j"$(nproc)" --timeout 600 || status=$?
exit "$status"
