#!/usr/bin/env bash
# Configures and builds into ./build (or $BUILD_DIR): everything, or the targets named in
# $TARGETS.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
# Where ccache is the compiler launcher, it caches what uses the precompiled headers only
# when told that their definitions and time stamps may be trusted (no source uses __DATE__).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros,include_file_mtime,include_file_ctime
# Ninja schedules single files rather than whole targets, so both cores stay busy; a folder
# configured before keeps the generator it has.
generator=()
if [ ! -f "$build/CMakeCache.txt" ] && command -v ninja >/dev/null; then
  generator=(-G Ninja)
fi
# The compile commands are listed for the Windows syntax check.
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON
targets=()
for t in ${TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j"$(nproc)" "${targets[@]}"
