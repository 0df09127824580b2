#!/usr/bin/env bash
# Runs the desktop tests with real windows and key presses: starts a virtual
# X server with a window manager on a free display (scripts/x-session.sh),
# runs tests/gui_test.sh against each build folder given, and stops the
# server again.
# Usage: scripts/test-gui.sh BUILD_DIR...
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh gui
# The messages are Japanese; the program works without the locale, but a
# person on a Japanese desktop has it.
locale -a 2>/dev/null | grep -qi '^ja_JP.utf8$' || localedef -i ja_JP -f UTF-8 ja_JP.UTF-8 || true

source scripts/x-session.sh
x_session_start 1280x1024
trap x_session_stop EXIT
export DISPLAY=$X_DISPLAY
echo "=== desktop tests on display $DISPLAY"

status=0
for build in "$@"; do
  tests/gui_test.sh "$build" || status=1
done
exit $status
