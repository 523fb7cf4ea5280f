#!/usr/bin/env bash
# Builds the Debian package and installs it with apt, which pulls in what it needs. Run it as
# root, or as a user who may use sudo.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build-release}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
cmake --build "$build" -j"$(nproc)"
rm -f "$build"/tolmarin_*.deb
(cd "$build" && cpack)
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y "$(ls "$PWD/$build"/tolmarin_*.deb)"
