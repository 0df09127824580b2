#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the release build
# and the AddressSanitizer/UndefinedBehaviorSanitizer build.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=$(nproc)

run_build() {  # name, cmake options...
  local name=$1; shift
  echo "=== $name"
  cmake -S . -B "build/$name" "$@" >/dev/null
  cmake --build "build/$name" -j"$jobs" >/dev/null
  ctest --test-dir "build/$name" -j"$jobs" --output-on-failure
}

run_build release -DCMAKE_BUILD_TYPE=Release
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build sanitize -DCMAKE_BUILD_TYPE=Debug -DLINKFIX_SANITIZE=ON
# The Windows program, cross-built and run under Wine in the Japanese code page.
scripts/test-windows.sh
