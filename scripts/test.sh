#!/usr/bin/env bash
# Installs what is missing, builds, and runs every suite: the release build,
# its Debian package, the AddressSanitizer/UndefinedBehaviorSanitizer build,
# the desktop tests under a virtual screen, the fuzzers for a bounded time,
# and the Windows build under Wine.
#
# Usage: scripts/test.sh [--configure-only] [suite ...]
#   suites: release package sanitize desktop fuzz windows (default: all, in
#   that order; desktop needs release and sanitize built, package release).
#   --configure-only: configure the release and sanitizer builds as a run
#   would and list their tests, building nothing (the scripts' own test).
#
# Nothing configured before can switch a suite off: each build is configured
# with every option it relies on named. A suite that runs no test fails, and
# so does any test that fails; every suite still runs, and the closing lines
# name each with its count, its skipped tests and why, and its time. The exit
# status is 0 only when every suite passed.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${JOBS:-$(nproc)}  # several builds at once on one machine each take a share
logs=$root/build/test-logs

configure_only=0
if [[ ${1:-} == --configure-only ]]; then configure_only=1; shift; fi
suites=("$@")
((${#suites[@]})) || suites=(release package sanitize desktop fuzz windows)

scripts/deps.sh test || exit 1
# The program tests read the system's reasons in Japanese as well.
locale -a 2>/dev/null | grep -qx 'ja_JP.utf8' || localedef -i ja_JP -f UTF-8 ja_JP.UTF-8 || true
mkdir -p "$logs"

# The options of each build, all of them named. The sanitizer build also
# compiles the scalar road of the parse, so that both roads are tested.
common=(-DLINKFIX_TESTS=ON -DLINKFIX_BENCH=OFF -DLINKFIX_FUZZ=OFF)
release_options=(-DCMAKE_BUILD_TYPE=Release -DLINKFIX_SANITIZE=OFF -DLINKFIX_SCALAR=OFF "${common[@]}")
sanitize_options=(-DCMAKE_BUILD_TYPE=Debug -DLINKFIX_SANITIZE=ON -DLINKFIX_SCALAR=ON "${common[@]}")

configure() {  # name options...
  local name=$1; shift
  cmake -S . -B "build/$name" "$@" >"$logs/$name.configure.log" 2>&1 \
    || { cat "$logs/$name.configure.log"; return 1; }
}

if ((configure_only)); then
  status=0
  for name in release sanitize; do
    declare -n opts="${name}_options"
    listed=0
    if configure "$name" "${opts[@]}"; then
      listed=$(ctest --test-dir "build/$name" -N 2>/dev/null | sed -n 's/^Total Tests: //p')
    fi
    unset -n opts
    echo "$name: ${listed:-0} tests listed"
    ((${listed:-0} > 0)) || status=1
  done
  exit $status
fi

# Results, one entry a suite, in the order run.
declare -a order=()
declare -A result=() count=() took=()
skips=""

# ctest_counts NAME BUILD_DIR LOG: passed/failed/skipped from ctest's own
# summary; the skipped tests' reasons from the full output ctest keeps.
ctest_counts() {
  local name=$1 dir=$2 log=$3 total failed skipped
  total=$(sed -n 's/.*tests failed out of \([0-9]*\)$/\1/p' "$log" | tail -n1)
  failed=$(sed -n 's/.* \([0-9]*\) tests failed out of .*/\1/p' "$log" | tail -n1)
  skipped=$(grep -c '(Skipped)$' "$log")
  count[$name]="$((${total:-0} - ${failed:-0} - skipped)) passed, ${failed:-0} failed, $skipped skipped"
  skips+=$(gtest_skips "$name" "$dir/Testing/Temporary/LastTest.log")
  [[ ${total:-0} -gt 0 ]]
}

# gtest_skips NAME LOG: "NAME: test: reason" for each test that skipped itself.
gtest_skips() {
  [[ -f $2 ]] || return 0
  awk -v suite="$1" '
    { sub(/\r$/, "") }
    /: Skipped$/ { skipping = 1; reason = ""; next }
    /^\[  SKIPPED \] [^ ]+ \(/ {
      printf "\n  %s: %s: %s", suite, $4, (reason == "" ? "(no reason given)" : reason)
      skipping = 0; reason = ""; next
    }
    skipping && reason == "" { reason = $0 }
  ' "$2"
}

build_and_test() {  # name options...
  local name=$1; shift
  configure "$name" "$@" || return 1
  cmake --build "build/$name" -j"$jobs" >"$logs/$name.build.log" 2>&1 \
    || { tail -n 60 "$logs/$name.build.log"; return 1; }
  local status=0
  ctest --test-dir "build/$name" -j"$jobs" --no-tests=error --output-on-failure | tee "$logs/$name.ctest.log"
  ((PIPESTATUS[0] == 0)) || status=1
  ctest_counts "$name" "build/$name" "$logs/$name.ctest.log" || status=1
  return $status
}

suite_release() { build_and_test release "${release_options[@]}"; }

# The Debian packages of the release build, checked by lintian and tried
# without the box module (scripts/test-package.sh); the desktop tests
# install them with apt.
suite_package() {
  scripts/deps.sh package || return 1
  scripts/test-package.sh build/release | tee "$logs/package.log"
  ((PIPESTATUS[0] == 0)) || return 1
  count[package]="$(cd build/release && echo linkfix*.deb), lintian clean"
}

suite_sanitize() {
  ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
    build_and_test sanitize "${sanitize_options[@]}"
}

# The desktop tests print "ok:" for each check passed and "FAIL:" for each
# one failed, a block a build.
suite_desktop() {
  local status=0
  scripts/test-gui.sh build/release build/sanitize | tee "$logs/desktop.log"
  ((PIPESTATUS[0] == 0)) || status=1
  local ok failed
  ok=$(grep -c '^ok: ' "$logs/desktop.log") failed=$(grep -c '^FAIL: ' "$logs/desktop.log")
  count[desktop]="$ok passed, $failed failed (release and sanitizer builds)"
  skips+=$(sed -n 's/^skip: \(.*\)$/\n  desktop: \1/p' "$logs/desktop.log")
  ((ok > 0)) || status=1
  return $status
}

# Each fuzzer prints how many inputs it ran; one that ran none fails.
suite_fuzz() {
  local status=0
  scripts/test-fuzz.sh | tee "$logs/fuzz.log"
  ((PIPESTATUS[0] == 0)) || status=1
  local targets inputs
  targets=$(grep -c '^ *[1-9][0-9]* inputs, ' "$logs/fuzz.log")
  inputs=$(awk '/^ *[0-9]+ inputs, / { n += $1 } END { print n + 0 }' "$logs/fuzz.log")
  count[fuzz]="$targets targets ran, $inputs inputs"
  ((targets == $(grep -c '^=== fuzz ' "$logs/fuzz.log") && targets > 0)) || status=1
  return $status
}

# The Windows program, cross-built and run under Wine in the Japanese code
# page: its unit tests through CTest (each CTest entry one program run under
# Wine; the cases inside are counted from its output), then the program
# end to end.
suite_windows() {
  local status=0
  scripts/test-windows.sh | tee "$logs/windows.log"
  ((PIPESTATUS[0] == 0)) || status=1
  local log=build/windows/Testing/Temporary/LastTest.log ok=0 failed=0 skipped=0 e2e
  if [[ -f $log ]]; then
    ok=$(tr -d '\r' <"$log" | grep -c '^\[       OK \] ')
    failed=$(tr -d '\r' <"$log" | grep -c '^\[  FAILED  \] [^ ]* (')
    skipped=$(tr -d '\r' <"$log" | grep -c '^\[  SKIPPED \] [^ ]* (')
    skips+=$(gtest_skips windows "$log")
    # A case that leaves some of its rows out says so in a note.
    skips+=$(tr -d '\r' <"$log" | sed -n 's/^note: \(.*\)$/\n  windows: \1/p')
    # A case skipped for want of its code page tested nothing: that fails.
    # (grep reads the whole log: a -q that stops early breaks tr's pipe.)
    if tr -d '\r' <"$log" | grep -E 'needs the Japanese code page|no code page asked for' >/dev/null; then
      echo "windows: a unit case skipped for want of its code page"
      status=1
    fi
  fi
  e2e=$(sed -n 's/^windows: \(.*end-to-end.*\)$/\1/p' "$logs/windows.log" | tail -n1)
  skips+=$(sed -n 's/^SKIP: \(.*\)$/\n  windows: \1/p' "$logs/windows.log")
  count[windows]="unit cases under Wine: $ok passed, $failed failed, $skipped skipped; ${e2e:-end-to-end checks not reached}"
  ((ok > 0)) && [[ -n $e2e ]] || status=1
  return $status
}

clock() { printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); }

for suite in "${suites[@]}"; do
  declare -F "suite_$suite" >/dev/null || { echo "unknown suite: $suite" >&2; exit 2; }
  echo "=== $suite"
  start=$SECONDS
  count[$suite]="no tests"
  if "suite_$suite"; then result[$suite]=passed; else result[$suite]=FAILED; fi
  took[$suite]=$((SECONDS - start))
  order+=("$suite")
  echo "=== $suite: ${result[$suite]} in $(clock "${took[$suite]}"): ${count[$suite]}"
done

echo
echo "=== every suite"
status=0 total=0
for suite in "${order[@]}"; do
  printf '%-9s %-7s %8s  %s\n' "$suite" "${result[$suite]}" "$(clock "${took[$suite]}")" "${count[$suite]}"
  [[ ${result[$suite]} == passed ]] || status=1
  total=$((total + took[$suite]))
done
printf '%-9s %-7s %8s\n' all "$( ((status)) && echo FAILED || echo passed)" "$(clock $total)"
# Each once: a Windows case runs again in another code page.
[[ -z $skips ]] || { echo "skipped, and why:"; printf '%s\n' "$skips" | awk 'NF && !seen[$0]++'; }
exit $status
