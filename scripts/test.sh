#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the release build
# and the AddressSanitizer/UndefinedBehaviorSanitizer build, the desktop
# tests under a virtual screen, and the fuzzers for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
jobs=$(nproc)

run_build() {  # name, cmake options...
  local name=$1; shift
  echo "=== $name"
  cmake -S . -B "build/$name" "$@" >/dev/null
  cmake --build "build/$name" -j"$jobs" >/dev/null
  ctest --test-dir "build/$name" -j"$jobs" --output-on-failure | tee "build/$name/ctest.log"
}

run_build release -DCMAKE_BUILD_TYPE=Release
# The Debian package of the release build, checked by lintian; the desktop
# tests install it with apt.
scripts/deps.sh package
(cd build/release && rm -f linkfix_*.deb && cpack -G DEB >/dev/null && lintian --fail-on error linkfix_*.deb)
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_build sanitize -DCMAKE_BUILD_TYPE=Debug -DLINKFIX_SANITIZE=ON
scripts/test-gui.sh build/release build/sanitize
scripts/test-fuzz.sh  # libFuzzer targets, about a minute

# The Windows program, cross-built and run under Wine in the Japanese code page.
scripts/test-windows.sh

# One closing line for all the unit-test runs.
awk '/tests passed, [0-9]+ tests failed out of/ { f += $4; n += $NF } END { printf "unit tests: %d passed, %d failed\n", n - f, f }' \
  build/*/ctest.log
