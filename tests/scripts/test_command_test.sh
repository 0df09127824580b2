#!/usr/bin/env bash
# The test command cannot be switched off by an earlier configure: in a
# scratch copy of the tree, build/release (and build/sanitize) are first
# configured with the tests off, as scripts/example.sh and a hand configure
# leave them; scripts/test.sh must still configure both builds with their
# tests, and the sanitizer build with its own options.
# Usage: tests/scripts/test_command_test.sh SOURCE_DIR
set -uo pipefail
src=$(cd "$1" && pwd)
tmp=$(mktemp -d /tmp/linkfix-test-command-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

tar -C "$src" --exclude=./build --exclude=./.git -cf - . | tar -C "$tmp" -xf -
cd "$tmp"
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DLINKFIX_TESTS=OFF >/dev/null || fail "configure with the tests off"
cmake -S . -B build/sanitize -DCMAKE_BUILD_TYPE=Release -DLINKFIX_TESTS=OFF >/dev/null || fail "configure with the tests off"
listed() { ctest --test-dir "build/$1" -N 2>/dev/null | sed -n 's/^Total Tests: //p'; }
[[ $(listed release) == 0 ]] || fail "the tests-off configure already lists tests"

out=$(scripts/test.sh --configure-only 2>&1) || fail "scripts/test.sh --configure-only failed: $out"
echo "$out"
cache() { sed -n "s/^$2:[A-Z]*=//p" "build/$1/CMakeCache.txt"; }
while read -r build option want; do
  got=$(cache "$build" "$option")
  [[ $got == "$want" ]] || fail "$build: $option is '$got', want '$want'"
done <<'TABLE'
release  LINKFIX_TESTS     ON
release  LINKFIX_SANITIZE  OFF
release  LINKFIX_FUZZ      OFF
release  CMAKE_BUILD_TYPE  Release
release  LINKFIX_SCALAR    OFF
sanitize LINKFIX_TESTS     ON
sanitize LINKFIX_SANITIZE  ON
sanitize LINKFIX_FUZZ      OFF
sanitize CMAKE_BUILD_TYPE  Debug
sanitize LINKFIX_SCALAR    ON
TABLE
for build in release sanitize; do
  (( $(listed "$build") > 0 )) || fail "$build lists no tests"
done
exit $((failures > 0))
