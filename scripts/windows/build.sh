#!/usr/bin/env bash
# Cross-builds Tolmarin for 64-bit Windows into ./build-win (or $BUILD_DIR) with mingw-w64
# and the libraries of scripts/windows/setup.sh (run it first): tolmarin.exe,
# tolmarin-join.exe, Unzip32.dll and the tests, with the DLLs they need beside them.
# $TARGETS names targets to build instead of everything; JOBS sets the parallel jobs (2).
set -euo pipefail
cd "$(dirname "$0")/../.."
cache=${TOLMARIN_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolmarin-win}
export TOLMARIN_WIN_CACHE=$cache
prefix=$cache/prefix
[ -d "$prefix/qt6" ] || { echo "build.sh: no Windows libraries in $cache; run scripts/windows/setup.sh" >&2; exit 2; }
build=${BUILD_DIR:-build-win}
# Where ccache is the compiler launcher, it caches what uses the precompiled headers only
# when told that their definitions and time stamps may be trusted (no source uses __DATE__).
export CCACHE_SLOPPINESS=${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros,include_file_mtime,include_file_ctime
jobs=${JOBS:-2}
# Tests are listed when they run, not at build time: listing them means starting Wine.
cmake -S . -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$PWD/scripts/windows/toolchain-mingw64.cmake" \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DCMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE=PRE_TEST
targets=()
for t in ${TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "$build" -j"$jobs" "${targets[@]}"

# What the programs load beside themselves: the compiler's runtime, the libraries and Qt
# with its plugins.
bin=$build/bin
cp -u "$prefix"/bin/*.dll "$bin/"
for lib in Core Gui Widgets Test; do cp -u "$prefix/qt6/bin/Qt6$lib.dll" "$bin/"; done
for kind in platforms styles imageformats; do
  [ -d "$prefix/qt6/plugins/$kind" ] || continue
  mkdir -p "$bin/$kind"
  cp -u "$prefix/qt6/plugins/$kind"/*.dll "$bin/$kind/"
done
ls "$bin"/*.exe | wc -l | xargs printf 'Windows build ready in %s: %s programs\n' "$bin"
