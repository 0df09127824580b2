#!/usr/bin/env bash
# Runs the desktop tests with real windows and key presses: starts a virtual
# X server with a window manager on a free display, runs tests/gui_test.sh
# against each build folder given, and stops the server again.
# Usage: scripts/test-gui.sh BUILD_DIR...
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh gui
# The messages are Japanese; the program works without the locale, but a
# person on a Japanese desktop has it.
locale -a 2>/dev/null | grep -qi '^ja_JP.utf8$' || localedef -i ja_JP -f UTF-8 ja_JP.UTF-8 || true

work=$(mktemp -d /tmp/linkfix-gui-XXXXXX)
xvfb_pid= wm_pid=
cleanup() {
  [[ -n $wm_pid ]] && kill "$wm_pid" 2>/dev/null || true
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display itself and writes its number to the file.
exec {display_fd}>"$work/display"
Xvfb -displayfd "$display_fd" -screen 0 1280x1024x24 -nolisten tcp </dev/null >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
exec {display_fd}>&-
for _ in $(seq 100); do [[ -s $work/display ]] && break; sleep 0.1; done
[[ -s $work/display ]] || { echo "Xvfb did not start"; cat "$work/xvfb.log"; exit 1; }
export DISPLAY=:$(head -n1 "$work/display")

openbox </dev/null >"$work/openbox.log" 2>&1 &
wm_pid=$!
for _ in $(seq 100); do
  timeout 2 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
timeout 2 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' \
  || { echo "openbox did not start"; cat "$work/openbox.log"; exit 1; }
echo "=== desktop tests on display $DISPLAY"

status=0
for build in "$@"; do
  tests/gui_test.sh "$build" || status=1
done
exit $status
