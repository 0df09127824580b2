# An X session for the desktop tests, shared by scripts/test-gui.sh,
# tests/gui_test.sh and scripts/test-windows.sh: a virtual screen on a free
# display with openbox as its window manager. Source it, then
#   x_session_start 1280x1024   # sets X_DISPLAY, X_XVFB_PID and X_WM_PID
#   x_session_stop              # ends the session started last
# x_session_start fails (status 1, with the logs) when Xvfb or openbox does
# not come up: without a window manager boxes have no frame, no close box
# and unreliable focus, so no test may run without one.

x_session_start() {
  local geometry=$1 dir fd i
  dir=$(mktemp -d /tmp/linkfix-x-XXXXXX)
  X_SESSION_DIR=$dir
  # Xvfb picks a free display itself and writes its number to the file.
  exec {fd}>"$dir/display"
  Xvfb -displayfd "$fd" -screen 0 "${geometry}x24" -nolisten tcp </dev/null >"$dir/xvfb.log" 2>&1 &
  X_XVFB_PID=$!
  exec {fd}>&-
  for i in $(seq 100); do [[ -s $dir/display ]] && break; sleep 0.1; done
  if [[ ! -s $dir/display ]]; then
    echo "Xvfb did not start"; cat "$dir/xvfb.log"; return 1
  fi
  X_DISPLAY=:$(head -n1 "$dir/display")
  # The number can come before the server takes connections on a loaded
  # machine: wait until it answers, and give openbox a few tries.
  for i in $(seq 100); do DISPLAY=$X_DISPLAY timeout 2 xprop -root >/dev/null 2>&1 && break; sleep 0.1; done
  local try
  for try in 1 2 3; do
    DISPLAY=$X_DISPLAY openbox </dev/null >"$dir/openbox.log" 2>&1 &
    X_WM_PID=$!
    for i in $(seq 100); do
      DISPLAY=$X_DISPLAY timeout 2 xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
      kill -0 "$X_WM_PID" 2>/dev/null || break
      sleep 0.1
    done
    kill "$X_WM_PID" 2>/dev/null || true
    wait "$X_WM_PID" 2>/dev/null || true
  done
  echo "openbox did not start on $X_DISPLAY"; cat "$dir/openbox.log"
  # Leave nothing running behind a failed start.
  kill "$X_XVFB_PID" 2>/dev/null || true
  wait "$X_XVFB_PID" 2>/dev/null || true
  return 1
}

x_session_stop() {
  kill "$X_WM_PID" "$X_XVFB_PID" 2>/dev/null || true
  wait "$X_WM_PID" "$X_XVFB_PID" 2>/dev/null || true
  rm -rf "$X_SESSION_DIR"
}
