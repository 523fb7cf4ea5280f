#!/usr/bin/env bash
# Starts tolmarin.exe of the Windows build under Wine on a virtual X display, as at a first
# start (no settings yet), and saves a picture of its window: docs/windows-window.png or $1.
set -euo pipefail
cd "$(dirname "$0")/../.."
cache=${TOLMARIN_WIN_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/tolmarin-win}
build=${BUILD_DIR:-build-win}
out=${1:-docs/windows-window.png}
[ -f "$build/bin/tolmarin.exe" ] || { echo "screenshot.sh: no $build/bin/tolmarin.exe; run scripts/windows/build.sh" >&2; exit 2; }
for tool in xvfb-run xdotool import; do
  command -v "$tool" >/dev/null || { echo "screenshot.sh: $tool is missing (scripts/setup.sh)" >&2; exit 2; }
done
# A prefix of its own, apart from the test runs' (their settings, their offscreen platform).
export WINEPREFIX=$cache/wineprefix-window WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
[ -f "$WINEPREFIX/system.reg" ] || wineboot -i
# A first start: the program's settings key removed.
wine reg delete 'HKCU\Software\Verdanix' /f >/dev/null 2>&1 || true
# Wine's session (its desktop process) starts again on the virtual display.
wineserver -k 2>/dev/null || true
shoot() {
  local exe=$1 out=$2 wid="" pid
  wine "$exe" &
  pid=$!
  for _ in $(seq 90); do
    wid=$(xdotool search --onlyvisible --name '^Tolmarin$' 2>/dev/null | head -n 1) && [ -n "$wid" ] && break
    sleep 1
  done
  [ -n "$wid" ] || { echo "screenshot.sh: no window appeared" >&2; kill "$pid"; return 1; }
  sleep 3
  import -window "$wid" "$out"
  kill "$pid" 2>/dev/null || true
  wineserver -k 2>/dev/null || true
}
mkdir -p "$(dirname "$out")"
xvfb-run -a -s "-screen 0 1024x768x24" bash -c "$(declare -f shoot); shoot \"\$1\" \"\$2\"" _ \
  "$build/bin/tolmarin.exe" "$(cd "$(dirname "$out")" && pwd)/$(basename "$out")"
echo "saved $out"
