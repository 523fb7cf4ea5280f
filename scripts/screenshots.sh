#!/usr/bin/env bash
# Takes the README's pictures of the real window under Xvfb, into docs/.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
cmake --build "$build" --target tolmarin-screenshots tolmarin assets
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
# A fresh settings store, so the picture shows a first start.
XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" HOME="$home" QT_QPA_PLATFORM=xcb \
  xvfb-run -a -s "-screen 0 1024x768x24" "$build/bin/tolmarin-screenshots" docs
ls -l docs/*.png
