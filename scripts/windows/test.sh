#!/usr/bin/env bash
# Runs the whole suite of the Windows build (scripts/windows/build.sh) under Wine, in the
# private Wine prefix of the cache folder, on a virtual X display, widgets offscreen.
# Arguments go on to ctest (scripts/windows/test.sh -R unzip); JOBS sets the parallel jobs;
# TOLMARIN_WINEPREFIX another Wine prefix (the same as when the build was configured).
set -euo pipefail
cd "$(dirname "$0")/../.."
cache=${TOLMARIN_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolmarin-win}
build=${BUILD_DIR:-build-win}
jobs=${JOBS:-2}
[ -f "$build/CTestTestfile.cmake" ] || { echo "test.sh: no Windows build in $build; run scripts/windows/build.sh" >&2; exit 2; }
# Qt wants an X display even for programs without a window, and Wine's session must start
# on it: the rest runs on a virtual display.
if [ -z "${TOLMARIN_WIN_DISPLAY:-}" ]; then
  exec env TOLMARIN_WIN_DISPLAY=1 xvfb-run -a -s "-screen 0 1024x768x24" "$0" "$@"
fi
export WINEPREFIX=${TOLMARIN_WINEPREFIX:-$cache/wineprefix} WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# One Wine server for the whole run, so that each test does not start its own; a server
# left from before (maybe without this display) goes first. The server needs the prefix's
# folder, even before the prefix is made.
mkdir -p "$WINEPREFIX"
wineserver -k 2>/dev/null || true
wineserver -w 2>/dev/null || true
wineserver -p
trap 'wineserver -k 2>/dev/null || true' EXIT

# The prefix is made once; the settings below are kept in it.
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  wineboot -i
fi
# A crashing test ends instead of waiting on the crash dialog.
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null
# Wine hands no QT_* variable of the caller to a Windows program; the prefix's own
# environment does.
wine reg add 'HKCU\Environment' /v QT_QPA_PLATFORM /t REG_SZ /d offscreen /f >/dev/null
# The offscreen platform reads fonts from one folder only, and Wine has no Arial: there Liberation
# Sans (fonts-liberation2, from scripts/setup.sh) stands in for it, as fontconfig makes it do
# on Linux, so that text is as wide as there.
fonts=$WINEPREFIX/tolmarin-fonts
mkdir -p "$fonts"
cp -u /usr/share/fonts/truetype/liberation2/LiberationSans-*.ttf "$fonts/"
wine reg add 'HKCU\Environment' /v QT_QPA_FONTDIR /t REG_SZ /d "$(winepath -w "$fonts")" /f >/dev/null

ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 900 "$@"
