#!/usr/bin/env bash
# Checks that every source file of the program (with --tests, of the tests too) also
# compiles for Windows (mingw-w64, syntax only, the _WIN32 branches active), with the
# include paths of the Linux build in ./build (or $BUILD_DIR). Needs only the mingw-w64
# compiler that scripts/setup.sh installs. Files that passed and did not change are skipped.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${BUILD_DIR:-build}
command -v x86_64-w64-mingw32-g++-posix >/dev/null ||
  { echo "syntax.sh: x86_64-w64-mingw32-g++-posix is missing (scripts/setup.sh)" >&2; exit 2; }
# The Linux build lists its compile commands once asked to.
if ! grep -Eq '^CMAKE_EXPORT_COMPILE_COMMANDS:(BOOL|UNINITIALIZED)=ON' "$build/CMakeCache.txt" 2>/dev/null ||
  [ ! -f "$build/compile_commands.json" ]; then
  cmake -S . -B "$build" -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
fi
exec python3 scripts/windows/syntax.py . "$build" "$@"
