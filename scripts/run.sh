#!/usr/bin/env bash
# Installs what is missing, builds the program (not the tests) and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
TARGETS=tolmarin scripts/build.sh
exec "${BUILD_DIR:-build}/bin/tolmarin"
