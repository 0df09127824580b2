#!/usr/bin/env bash
# Cross-builds the Windows program with mingw-w64 and tests it under Wine in
# the Japanese ANSI code page (932): the unit tests through CTest, then
# linkfix.exe end to end on the fixtures, its boxes driven with real key
# presses and clicks under Xvfb and openbox. Screenshots go to build/windows/
# (or to LINKFIX_WINDOWS_BUILD, where that names another build folder).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh windows
# Wine takes the code page from the locale, which must exist for Japanese
# arguments and file names to reach the program intact.
locale -a 2>/dev/null | grep -qx 'ja_JP.utf8' || localedef -i ja_JP -f UTF-8 ja_JP.UTF-8

root=$PWD
build=${LINKFIX_WINDOWS_BUILD:-$root/build/windows}  # a folder of its own where given
exe=$build/linkfix.exe
wine=/usr/lib/wine/wine64
wineserver=/usr/lib/wine/wineserver
export WINEPREFIX=$build/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
export LANG=ja_JP.UTF-8 LC_ALL= LC_CTYPE=

echo "=== windows: cross build"
cmake -S . -B "$build" -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-mingw64.cmake -DCMAKE_BUILD_TYPE=Release \
  -DLINKFIX_TESTS=ON -DLINKFIX_SANITIZE=OFF -DLINKFIX_FUZZ=OFF -DLINKFIX_BENCH=OFF >/dev/null
cmake --build "$build" -j2 >/dev/null

# A display of our own, with a window manager (scripts/x-session.sh):
# without one Wine windows have no frame, no close box and unreliable
# focus. At 640 pixels the instruction is wider than half the screen, so the
# box must wrap it. Wine fixes the screen size with its first process, so
# the session comes before the prefix.
source scripts/x-session.sh
x_session_start 640x480
export DISPLAY=$X_DISPLAY
cleanup() {
  # A run stopped at 144 DPI leaves the prefix as it found it.
  if [ -n "${dpi_changed:-}" ]; then
    timeout 60 "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d 96 /f </dev/null >/dev/null 2>&1 || true
  fi
  timeout 30 "$wineserver" -k >/dev/null 2>&1 || true
  x_session_stop
}
trap cleanup EXIT

if [ ! -d "$WINEPREFIX" ]; then
  echo "=== windows: new Wine prefix"
  timeout 300 "$wine" wineboot -i </dev/null >/dev/null 2>&1
  timeout 120 "$wineserver" -w
fi

# The zip a user downloads; every end-to-end check below runs its
# linkfix.exe (cpack strips the build's copy of its symbols).
echo "=== windows: the zip"
version=$(sed -n 's/^project(linkfix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
rm -f "$build"/linkfix-*-win64.zip
(cd "$build" && cpack -G ZIP >/dev/null)
zip=$build/linkfix-$version-win64.zip
unpacked=$build/zip-unpacked
rm -rf "$unpacked" && mkdir -p "$unpacked"
[ -f "$zip" ] && unzip -q "$zip" -d "$unpacked"
top=$unpacked/linkfix-$version-win64
exe=$top/linkfix.exe

echo "=== windows: unit tests under Wine"
ctest --test-dir "$build" --no-tests=error --output-on-failure --timeout 300
# The cases about the names of the program's own users ran, in their code
# page (a skip for a missing code page already failed its run above). grep
# reads the whole log (no -q): with pipefail, a grep that stops at its
# first match would fail the pipe through tr's broken pipe.
for case in FileIoWin32.ShiftJisNamesWithBackslashTrailBytes CodePageWin32.RunsInTheCodePageAskedFor; do
  tr -d '\r' <"$build/Testing/Temporary/LastTest.log" | grep "^\[       OK \] $case (" >/dev/null \
    || { echo "FAIL: $case did not run in the Japanese code page"; exit 1; }
done

echo "=== windows: linkfix.exe end to end"
# One warm Wine session for all runs; its stdio must not hold our pipes.
"$wineserver" -p </dev/null >/dev/null 2>&1
timeout 120 "$wine" cmd /c exit </dev/null >/dev/null 2>&1

failures=0 groups=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
# group WHAT: starts a group of checks; the closing line counts them.
group() { echo "--- $*"; groups=$((groups + 1)); }

work=$build/e2e
rm -rf "$work"
mkdir -p "$work"
run_pid=""

# start DIR ARGS...: runs linkfix.exe in DIR; its exit status goes to DIR.status.
start() {
  local dir=$1; shift
  rm -f "$dir.status"
  (
    cd "$dir"
    status=0
    timeout 90 "$wine" "$exe" "$@" </dev/null >/dev/null 2>&1 || status=$?
    echo "$status" >"$dir.status"
  ) &
  run_pid=$!
}

# descendants PID: every process started by PID, deepest first.
descendants() {
  local child
  for child in $(pgrep -P "$1"); do
    descendants "$child"
    echo "$child"
  done
}

# box TITLE: the visible window of that title that is not the zero-size
# application window; empty after 30 s.
box() {
  local deadline=$((SECONDS + 30)) id
  while ((SECONDS < deadline)); do
    for id in $(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null); do
      if [ "$(xwininfo -id "$id" | awk '/Width:/ {print $2}')" -gt 1 ]; then echo "$id"; return; fi
    done
    sleep 0.1
  done
  return 0
}

# finish DIR: waits for the run to end and prints its exit status.
finish() {
  local deadline=$((SECONDS + 60))
  while kill -0 "$run_pid" 2>/dev/null && ((SECONDS < deadline)); do sleep 0.1; done
  wait "$run_pid" 2>/dev/null || true
  cat "$1.status" 2>/dev/null || echo "none"
}

# ready WID: waits until the box has the focus, so that keys reach it.
ready() {
  local deadline=$((SECONDS + 10))
  until [ "$(xdotool getactivewindow 2>/dev/null)" = "$1" ] || ((SECONDS >= deadline)); do
    xdotool windowactivate "$1" >/dev/null 2>&1 || true
    sleep 0.2
  done
  sleep 0.3
}

# press WID KEYS...: real key presses to the box.
press() {
  local id=$1; shift
  ready "$id"
  xdotool key --clearmodifiers "$@"
}

gone() {  # wid [seconds]: true once the window is no longer on screen (within 3 s)
  local deadline=$((SECONDS + ${2:-3}))
  while ((SECONDS < deadline)); do
    xwininfo -id "$1" 2>/dev/null | grep -q IsViewable || return 0
    sleep 0.1
  done
  return 1
}

expect() {  # what, got, want
  [ "$2" == "$3" ] || fail "$1: got '$2', want '$3'"
}

notice_title=linkfix
report_title='アプリケーション エラー'
empty_table=$'[RerederurIvad]\r\nLinks=0\r\n\r\n'

# dismiss WID HOW: a key, or a click on the close box; the box must go.
dismiss() {
  case $2 in
    close-box)
      ready "$1"
      read -r x y w < <(xwininfo -id "$1" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4} /Width:/ {w=$2} END {print x, y, w}')
      xdotool mousemove --sync $((x + w - 9)) $((y - 12)) click 1 ;;
    *) press "$1" "$2" ;;
  esac
  # A loaded machine can be slow to take the box down: wait longer here than
  # where a box must stay.
  gone "$1" 15 || fail "$2 did not dismiss the box"
}

group "no argument, and an empty one: the instruction, nothing touched"
for args in none empty; do
  d=$work/noarg-$args; mkdir -p "$d"
  if [ $args = none ]; then start "$d"; else start "$d" ""; fi
  id=$(box "$notice_title")
  [ -n "$id" ] || fail "no notice box ($args)"
  if [ $args = none ] && [ -n "$id" ]; then
    ready "$id"; import -window root "$build/notice-instruction.png"
    read -r box96_w box96_h < <(xwininfo -id "$id" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
  fi
  [ -n "$id" ] && dismiss "$id" Return
  expect "status ($args)" "$(finish "$d")" 0
  expect "files ($args)" "$(ls -A "$d")" ""
done

group "the notice box beside busy loops: shown 12 times, each window never smaller than at rest"
# Busy loops (bounded in time) beside the runs; each box is measured from
# the moment it is visible: within 2 s it must have its full size.
busy=()
for i in 1 2 3 4; do timeout 120 nice -n 5 sh -c 'while :; do :; done' & busy+=($!); done
d=$work/busy; mkdir -p "$d"
sizes=""
for i in $(seq 12); do
  start "$d"
  id="" deadline=$((SECONDS + 30))
  while [ -z "$id" ] && ((SECONDS < deadline)); do
    for w in $(xdotool search --onlyvisible --name "^$notice_title\$" 2>/dev/null); do
      xprop -id "$w" _NET_WM_WINDOW_TYPE 2>/dev/null | grep -q NORMAL || id=$w
    done
    [ -n "$id" ] || sleep 0.05
  done
  if [ -z "$id" ]; then
    fail "no notice box beside the busy loops (showing $i)"
  else
    w=0 h=0 settle=$((SECONDS + 2))
    while :; do
      read -r w h < <(xwininfo -id "$id" 2>/dev/null | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w+0, h+0}')
      { ((w >= box96_w && h >= box96_h)) || ((SECONDS >= settle)); } && break
      sleep 0.05
    done
    sizes+="${w}x${h} "
    ((w >= box96_w && h >= box96_h)) || fail "showing $i: the box is ${w}x${h}, smaller than ${box96_w}x${box96_h}"
  fi
  kill -9 $(descendants "$run_pid") "$run_pid" 2>/dev/null || true
  finish "$d" >/dev/null
done
kill "${busy[@]}" 2>/dev/null || true
wait "${busy[@]}" 2>/dev/null || true
echo "notice box beside 4 busy loops, at rest ${box96_w}x${box96_h}: $sizes"

group "every document named is repaired, byte for byte; Enter/Escape with a modifier do not dismiss"
d=$work/repair; mkdir -p "$d"
cp tests/fixtures/damaged.ini "$d/a.ini"; cp tests/fixtures/damaged.ini "$d/b.ini"
start "$d" a.ini b.ini
id=$(box "$notice_title")
[ -n "$id" ] || fail "no notice box (repair)"
if [ -n "$id" ]; then
  for keys in shift+Return ctrl+Return alt+Return shift+Escape ctrl+Escape alt+Escape; do
    press "$id" "$keys"
    if gone "$id"; then fail "$keys dismissed the box"; break; fi
  done
  import -window root "$build/notice-completion.png"
  # The application window carries the task-bar button while the box is
  # open: one normal window of the program's title, with the program's icon
  # (the box itself has none; the window manager shows Wine's default).
  app_ids=$(for w in $(xdotool search --onlyvisible --name "^$notice_title\$"); do
    if xprop -id "$w" _NET_WM_WINDOW_TYPE | grep -q NORMAL; then echo "$w"; fi; done)
  expect "task-bar windows" "$(echo "$app_ids" | grep -c .)" 1
  app_icon=$(xprop -id "$(echo "$app_ids" | head -n 1)" _NET_WM_ICON 2>/dev/null | md5sum)
  box_icon=$(xprop -id "$id" _NET_WM_ICON 2>/dev/null | md5sum)
  [ "$app_icon" != "$box_icon" ] || fail "the application window does not carry the program's icon"
  dismiss "$id" space
fi
expect "status (repair)" "$(finish "$d")" 0
cmp -s "$d/a.ini" tests/fixtures/damaged.repaired.ini || fail "a.ini is not the repaired fixture"
cmp -s "$d/b.ini" tests/fixtures/damaged.repaired.ini || fail "b.ini, the second document, is not repaired"
expect "files (repair)" "$(ls -A "$d" | tr '\n' ' ')" "a.ini b.ini "

group "three documents dropped on the icon, the second failing: its report, the others repaired, one completion box"
d=$work/dropped; mkdir -p "$d"
cp tests/fixtures/damaged.ini "$d/a.ini"; cp tests/fixtures/messy.ini "$d/c d.ini"
printf '[RerederurIvad]\nLinks=1\n' >"$d/ro.ini"; chmod 0444 "$d/ro.ini"
# As Explorer passes them: absolute paths, quoted.
dos() { local p=$1; printf 'Z:%s' "${p//\//\\}"; }
start "$d" "$(dos "$d/a.ini")" "$(dos "$d/ro.ini")" "$(dos "$d/c d.ini")"
id=$(box "$report_title")
[ -n "$id" ] || fail "no failure report for the second document"
if [ -n "$id" ]; then
  # In turn: the first is repaired before the second's report, the third after it.
  cmp -s "$d/a.ini" tests/fixtures/damaged.repaired.ini || fail "a.ini not repaired before the second document's report"
  cmp -s "$d/c d.ini" tests/fixtures/messy.ini || fail "the third document was written before the second one's report"
  dismiss "$id" Return
fi
id=$(box "$notice_title")
[ -n "$id" ] || fail "no completion box after the report"
[ -n "$id" ] && dismiss "$id" Return
# A second completion box would keep the run from ending.
expect "status (dropped)" "$(finish "$d")" 1
cmp -s "$d/a.ini" tests/fixtures/damaged.repaired.ini || fail "a.ini (dropped) is not repaired"
expect "ro.ini (dropped)" "$(cat "$d/ro.ini")" $'[RerederurIvad]\nLinks=1'
cmp -s "$d/c d.ini" tests/fixtures/messy.ini && fail "the third document dropped was not repaired"
if [ -x build/release/linkfix ]; then
  cp tests/fixtures/messy.ini "$work/linux-dropped.ini"
  env -u DISPLAY -u WAYLAND_DISPLAY LANG=ja_JP.UTF-8 build/release/linkfix "$work/linux-dropped.ini" >/dev/null
  cmp -s "$d/c d.ini" "$work/linux-dropped.ini" || fail "the third document is not repaired as a run of its own would"
fi
expect "files (dropped)" "$(ls -A "$d" | tr '\n' '|')" "a.ini|c d.ini|ro.ini|"

group "a path naming no file gives the empty table; a Shift-JIS name with a space"
d=$work/new; mkdir -p "$d"
start "$d" new.ini
id=$(box "$notice_title"); [ -n "$id" ] && dismiss "$id" close-box
expect "status (new)" "$(finish "$d")" 0
expect "new.ini" "$(cat "$d/new.ini" 2>/dev/null; echo x)" "${empty_table}x"
expect "new.ini size" "$(stat -c %s "$d/new.ini" 2>/dev/null)" 28
# 表 and ソ end in 0x5C in Shift-JIS: the splitter must step over them whole.
name='表 ソ.ini'
cp tests/fixtures/messy.ini "$d/$name"
start "$d" "$name"
id=$(box "$notice_title"); [ -n "$id" ] && dismiss "$id" alt+F4
expect "status (Shift-JIS name)" "$(finish "$d")" 0
cmp -s "$d/$name" tests/fixtures/messy.ini && fail "the Shift-JIS file was not rewritten"
# The repair of its own output changes nothing.
cp "$d/$name" "$d/again.ini"
start "$d" again.ini
id=$(box "$notice_title"); [ -n "$id" ] && dismiss "$id" Escape
expect "status (again)" "$(finish "$d")" 0
cmp -s "$d/$name" "$d/again.ini" || fail "repairing the output changed it"
# The same bytes as the Linux program gives, where scripts/test.sh built it.
if [ -x build/release/linkfix ]; then
  linux=$build/e2e/linux-messy.ini
  cp tests/fixtures/messy.ini "$linux"
  # No display: the Linux program would otherwise wait in its own box.
  env -u DISPLAY -u WAYLAND_DISPLAY LANG=ja_JP.UTF-8 build/release/linkfix "$linux" >/dev/null
  cmp -s "$d/$name" "$linux" || fail "Windows and Linux repair messy.ini differently"
fi
expect "files (new)" "$(ls -A "$d" | LC_ALL=C sort | tr '\n' '|')" "again.ini|new.ini|$name|"

group "failures: the report, status 1, the file unchanged"
d=$work/fail; mkdir -p "$d/folder.ini"
printf '[RerederurIvad]\nLinks=1\n' >"$d/ro.ini"; chmod 0444 "$d/ro.ini"
printf '\xff\xfe[\0' >"$d/utf16.ini"
for f in folder.ini ro.ini utf16.ini; do
  start "$d" "$f"
  id=$(box "$report_title")
  [ -n "$id" ] || fail "no failure report ($f)"
  if [ "$f" = ro.ini ] && [ -n "$id" ]; then ready "$id"; import -window root "$build/report.png"; fi
  [ -n "$id" ] && dismiss "$id" Return
  expect "status ($f)" "$(finish "$d")" 1
done
expect "ro.ini" "$(cat "$d/ro.ini")" $'[RerederurIvad]\nLinks=1'
cmp -s "$d/utf16.ini" <(printf '\xff\xfe[\0') || fail "utf16.ini was touched"
expect "files (fail)" "$(ls -A "$d" | tr '\n' ' ')" "folder.ini ro.ini utf16.ini "

# long_report DPI: the failure report for a document whose path is 4,000
# bytes long (a Japanese folder name repeated, with 表 and ソ, whose second
# byte is 0x5C): the box lies on the screen whole, its OK button with it.
long_report() {
  local d=$work/long-$1 long="" id x y w h sw sh
  mkdir -p "$d"
  while [ "$(printf %s "$long" | iconv -f UTF-8 -t CP932 | wc -c)" -lt 3990 ]; do long+='フォルダ表ソ\'; done
  long+=doc.ini
  start "$d" "$long"
  id=$(box "$report_title")
  [ -n "$id" ] || fail "no failure report for the long path at $1 DPI"
  if [ -n "$id" ]; then
    ready "$id"
    read -r x y w h < <(xwininfo -id "$id" | awk '/Absolute upper-left X/ {x=$4} /Absolute upper-left Y/ {y=$4}
      /Width:/ {w=$2} /Height:/ {h=$2} END {print x, y, w, h}')
    read -r sw sh < <(xwininfo -root | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
    echo "report for a 4,000-byte path at $1 DPI: ${w}x${h} at ${x},${y} on ${sw}x${sh}"
    ((x >= 0 && y >= 0 && x + w <= sw && y + h <= sh)) \
      || fail "the report for the long path at $1 DPI is off the screen: ${w}x${h} at ${x},${y} on ${sw}x${sh}"
    import -window root "$build/report-long-path-${1}dpi.png"
    dismiss "$id" Return
  fi
  expect "status (long path, $1 DPI)" "$(finish "$d")" 1
  expect "files (long path, $1 DPI)" "$(ls -A "$d")" ""
}
group "a report for a 4,000-byte path fits the screen"
long_report 96

group "the zip as a user gets it: unzipped, linkfix.exe run from there"
d=$work/zip; mkdir -p "$d"
if [ ! -f "$zip" ]; then
  fail "no $(basename "$zip")"
else
  expect "zip contents" "$(ls "$top" | tr '\n' ' ')" "LICENSE.txt README.txt linkfix.exe "
  iconv -f CP932 -t UTF-8 "$top/README.txt" | grep "修正する INI ファイルを linkfix.exe のアイコンにドロップしてください" >/dev/null \
    || fail "the read-me is not Japanese Shift-JIS"
  iconv -f CP932 -t UTF-8 "$top/README.txt" | grep "いくつかのファイルを選んで一度にドロップすると、全部を一つずつ" >/dev/null \
    || fail "the read-me does not say that every document dropped is repaired"
  iconv -f CP932 -t UTF-8 "$top/README.txt" | grep "名前が空になることはありません" >/dev/null \
    || fail "the read-me does not say what a save cut short leaves"
  # The version resource that Explorer's Properties show.
  strings -el "$top/linkfix.exe" | grep -A1 -x ProductVersion | grep -x "$version" >/dev/null || fail "no version $version in linkfix.exe"
  cp tests/fixtures/damaged.ini "$d/doc.ini"
  exe=$top/linkfix.exe start "$d" doc.ini
  id=$(box "$notice_title"); [ -n "$id" ] && dismiss "$id" Return
  [ -n "$id" ] || fail "no notice box from the unzipped program"
  expect "status (zip)" "$(finish "$d")" 0
  cmp -s "$d/doc.ini" tests/fixtures/damaged.repaired.ini || fail "the unzipped program did not repair doc.ini"
fi

# --- The Windows file guarantees: their own script, in this session. ---
. scripts/test-windows-files.sh
# --- end of the file guarantees ---

group "a high-DPI screen (144 DPI, 150 %): the notice box drawn for it"
# Wine takes the DPI from the prefix's LogPixels when its session starts.
set_dpi() {
  timeout 60 "$wineserver" -k >/dev/null 2>&1 || true
  timeout 120 "$wine" reg add 'HKCU\Control Panel\Desktop' /v LogPixels /t REG_DWORD /d "$1" /f </dev/null >/dev/null 2>&1
  timeout 60 "$wineserver" -k >/dev/null 2>&1 || true
  "$wineserver" -p </dev/null >/dev/null 2>&1
  timeout 120 "$wine" cmd /c exit </dev/null >/dev/null 2>&1
}
dpi_changed=1
set_dpi 144
# The box's font and room for its text at this DPI, as the unit test sees
# them (it ran at 96 DPI with the other program tests).
(cd "$build" && timeout 300 "$wine" tests/linkfix_win32_program_tests.exe --gtest_filter='*ForTheDpiOfItsScreen' \
  </dev/null >"$work/dpi144.out" 2>&1) || { cat "$work/dpi144.out"; fail "the notice box at 144 DPI"; }
grep -q 'DPI 144' "$work/dpi144.out" || fail "the notice box did not run at 144 DPI"
# The failure report's text at this DPI: a journal's path whole, in lines.
(cd "$build" && timeout 300 "$wine" tests/linkfix_win32_tests.exe --gtest_filter='FailureReportWin32.*' \
  </dev/null >"$work/report144.out" 2>&1) || { cat "$work/report144.out"; fail "the failure report at 144 DPI"; }
grep -q 'failure report: DPI 144' "$work/report144.out" || fail "the failure report did not run at 144 DPI"
d=$work/dpi144; mkdir -p "$d"
start "$d"
id=$(box "$notice_title")
[ -n "$id" ] || fail "no notice box at 144 DPI"
if [ -n "$id" ]; then
  ready "$id"; import -window root "$build/notice-instruction-144dpi.png"
  read -r box144_w box144_h < <(xwininfo -id "$id" | awk '/Width:/ {w=$2} /Height:/ {h=$2} END {print w, h}')
  echo "notice box: ${box96_w:-?}x${box96_h:-?} at 96 DPI, ${box144_w}x${box144_h} at 144 DPI"
  # Wrapped at the same half screen, the box keeps its width and its lines
  # grow by the ratio 1.5: so does its height (the caption bar, Wine's own,
  # does not grow).
  if [ -n "${box96_h:-}" ]; then
    awk -v a="$box96_h" -v b="$box144_h" 'BEGIN { exit !(b >= 1.3 * a && b <= 1.8 * a) }' \
      || fail "the box at 144 DPI is not about 1.5 times as high as at 96 (${box96_h} -> ${box144_h})"
    [ "$box144_w" -ge "$box96_w" ] || fail "the box at 144 DPI is narrower than at 96"
  fi
  dismiss "$id" Return
fi
expect "status (144 DPI)" "$(finish "$d")" 0
long_report 144
set_dpi 96
dpi_changed=

if ((failures)); then
  echo "windows: $failures end-to-end check(s) failed in $groups groups"
  exit 1
fi
echo "windows: end-to-end checks passed, $groups groups"
