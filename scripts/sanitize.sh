#!/usr/bin/env bash
# Builds into ./build-asan (or $BUILD_DIR) with AddressSanitizer and UndefinedBehaviorSanitizer
# and runs the whole suite there, leaks included. Slow, and not run by scripts/test.sh.
#
# Run ctest in that folder through this script only: test discovery during the build, the
# tests, and the programs they start all need the options set here. Arguments go on to
# ctest (scripts/sanitize.sh -R unzip); JOBS sets the parallel jobs, 2 unless given.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${BUILD_DIR:-build-asan}
jobs=${JOBS:-2}

sanitize="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"

# Leaks are checked at every exit, so the suppressions must be found whatever the working
# folder; and a test that reruns itself as another user must still read them.
export ASAN_OPTIONS=detect_leaks=1:check_initialization_order=1:strict_init_order=1:detect_stack_use_after_return=1
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export QT_QPA_PLATFORM=offscreen

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON \
  -DCMAKE_C_FLAGS="$sanitize" \
  -DCMAKE_CXX_FLAGS="$sanitize" \
  -DCMAKE_EXE_LINKER_FLAGS="$sanitize" \
  -DCMAKE_SHARED_LINKER_FLAGS="$sanitize" \
  -DCMAKE_MODULE_LINKER_FLAGS="$sanitize"
cmake --build "$build" -j"$jobs"
ctest --test-dir "$build" --output-on-failure -j"$jobs" --timeout 1800 "$@"
