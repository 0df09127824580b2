#!/usr/bin/env bash
# The boxes as a person meets them: real windows on $DISPLAY (an X server
# with a window manager, see scripts/test-gui.sh), real key presses and
# clicks, the text read back through the box's own Ctrl+C copy.
# Usage: tests/gui_test.sh BUILD_DIR
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$1" && pwd)
: "${DISPLAY:?needs an X display with a window manager}"

tmp=$(mktemp -d /tmp/linkfix-gui-test-XXXXXX)
trap 'kill $pid 2>/dev/null; rm -rf "$tmp"' EXIT
shots=$build/gui
mkdir -p "$shots"
failures=0 pid=0

# The program as a user has it: a copy in a Japanese folder under a name of
# its own, so the caption shows the title rules at work, with the toolkit
# module beside it as in the build folder.
mkdir -p "$tmp/ツール"
exe="$tmp/ツール/LINK.FIX.BIN"
cp "$build/linkfix" "$exe"
cp "$build/linkfix-gtk.so" "$tmp/ツール/"
title=Link
rule=$'---------------------------\r\n'
instruction='修正するファイルをEXEファイルのアイコンにドロップしてください'
completion='修正が終わりました'
closing() { printf '%s\n文書 %d 件のうち、%d 件を修正し、%d 件は失敗しました。' "$completion" $(($1 + $2)) "$1" "$2"; }
failure_title='アプリケーション エラー'

# Every call to the X tools is bounded, so a lost window cannot hang the run.
xdo() { timeout 10 xdotool "$@"; }
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok: $*"; }

# GTK leaks what it keeps until exit; only its own allocations are excused.
export LSAN_OPTIONS=suppressions=$here/gtk.supp:print_suppressions=0
export NO_AT_BRIDGE=1 LANG=ja_JP.UTF-8
# A home, state folder and folder for temporary files of the test's own,
# never the machine's.
mkdir -p "$tmp/home" "$tmp/tmp"
chmod 1777 "$tmp/tmp"
export HOME=$tmp/home XDG_STATE_HOME=$tmp/home/state TMPDIR=$tmp/tmp

# start ARGS...: runs the program in the background (at most 60 s) as the
# launcher does, asking for boxes (--gui), in the locale $run_lang where
# that is set.
run_lang=
start() {
  : >"$tmp/out"; : >"$tmp/err"
  (cd "$tmp/work" && LANG=${run_lang:-$LANG} exec timeout 60 "$exe" --gui "$@" </dev/null >"$tmp/out" 2>"$tmp/err") &
  pid=$!
}
# finish: waits for the run to end (at most 20 s); its status goes to $s.
finish() {
  local i
  for i in $(seq 200); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && kill "$pid" 2>/dev/null  # timeout passes it on to the program
  wait "$pid"
  s=$?
}
# box: the visible window of the program, waiting up to 10 s for it.
box() { timeout 20 xdotool search --sync --onlyvisible --classname '^linkfix$' 2>/dev/null | head -n1; }
gone() {  # the box has left the screen (waits up to 5 s)
  local i
  for i in $(seq 50); do [[ -z $(xdo search --onlyvisible --classname '^linkfix$' 2>/dev/null) ]] && return 0; sleep 0.1; done
  return 1
}
caption() { xprop -id "$1" _NET_WM_NAME | sed -n 's/^_NET_WM_NAME(UTF8_STRING) = "\(.*\)"$/\1/p'; }
# The title as window managers that read only WM_NAME see it.
wm_name() { xprop -id "$1" WM_NAME | sed -n 's/^WM_NAME([A-Z0-9_]*) = "\(.*\)"$/\1/p'; }
# The caption bar must not cut the title short. Openbox draws a title that
# does not fit as "li…x": the columns that hold caption text, between the
# bar's icon and its buttons, must be about as many as in the whole title
# drawn in openbox's caption font (sans 8 bold; Xvfb has 100 dpi).
text_columns() {  # image: how many pixel columns hold white text
  convert "$1" -colorspace gray -threshold 85% -scale x1! -threshold 1% txt:- | grep -c 'gray(255)'
}
caption_fits() {
  local x y w h top drawn whole
  read -r x y w h < <(geometry "$1")
  top=$(xprop -id "$1" _NET_FRAME_EXTENTS | tr -d ',' | awk '{print $5}')
  import -window root "$tmp/caption.png"
  convert "$tmp/caption.png" -crop $((w - 70))x$((top - 6))+$((x + 20))+$((y - top + 3)) +repage "$tmp/caption-bar.png"
  convert -density 100 -font DejaVu-Sans-Bold -pointsize 8 -background black -fill white label:"$2" "$tmp/caption-whole.png"
  drawn=$(text_columns "$tmp/caption-bar.png") whole=$(text_columns "$tmp/caption-whole.png")
  (( drawn * 100 >= whole * 85 )) || { echo "caption shows $drawn of $whole text columns"; return 1; }
}
# The toolkit lives in the box's process only: the program that waits for
# it has never loaded it.
toolkit_only_in_box() {
  local box_pid parent
  box_pid=$(xprop -id "$1" _NET_WM_PID | awk '{print $3}')
  parent=$(ps -o ppid= -p "$box_pid" | tr -d ' ')
  grep -q libgtk-3 "/proc/$box_pid/maps" && ! grep -q -e libgtk-3 -e linkfix-gtk "/proc/$parent/maps"
}
# copied WID: what the box puts on the clipboard for Ctrl+C, into $tmp/shown.
copied() {
  printf 'stale' | timeout 5 xclip -selection clipboard -i
  xdo windowfocus --sync "$1" key ctrl+c
  sleep 0.2
  timeout 5 xclip -selection clipboard -o >"$tmp/shown"
}
# shows WID TEXT: the box's copy is caption, TEXT and button, byte for byte.
shows() {
  copied "$1"
  printf '%s%s\r\n%s%s\r\n%sOK\r\n%s' "$rule" "$(caption "$1")" "$rule" "$2" "$rule" "$rule" >"$tmp/expected"
  cmp -s "$tmp/shown" "$tmp/expected" || { diff <(od -c "$tmp/expected") <(od -c "$tmp/shown") | head; return 1; }
}
geometry() {  # WID -> "x y width height" of the client area
  xwininfo -id "$1" | awk '/Absolute upper-left X/{x=$4} /Absolute upper-left Y/{y=$4} /Width:/{w=$2} /Height:/{h=$2} END{print x, y, w, h}'
}
rm -rf "$tmp/work"; mkdir -p "$tmp/work"
screen_w=$(xwininfo -root | awk '/Width:/{print $2}')
screen_h=$(xwininfo -root | awk '/Height:/{print $2}')

echo "--- $build: the notice box"
start
wid=$(box)
if [[ -z $wid ]]; then
  fail "no notice box appeared"; cat "$tmp/err"
else
  [[ $(caption "$wid") == "$title" ]] && pass "caption is the title" || fail "caption '$(caption "$wid")'"
  [[ $(wm_name "$wid") == "$title" ]] && pass "WM_NAME is the title" || fail "WM_NAME '$(wm_name "$wid")'"
  toolkit_only_in_box "$wid" && pass "toolkit only in the box's process" || fail "toolkit loaded by the program"
  shows "$wid" "$instruction" && pass "text" || fail "text"
  import -window root "$shots/notice.png"
  read -r x y w h < <(geometry "$wid")
  (( ${x:-0} + w / 2 - screen_w / 2 <= 2 && screen_w / 2 - x - w / 2 <= 2 )) && pass "centred across" || fail "not centred: $x $y $w $h"
  # Down, the frame is centred: the caption bar counts.
  read -r _ _ top bottom < <(xprop -id "$wid" _NET_FRAME_EXTENTS | tr -d ',' | awk '{print $3, $4, $5, $6}')
  frame_mid=$(( y - top + (h + top + bottom) / 2 ))
  (( frame_mid - screen_h / 2 <= 2 && screen_h / 2 - frame_mid <= 2 )) && pass "centred down" || fail "not centred: $x $y $w $h"
  hints=$(xprop -id "$wid" WM_NORMAL_HINTS)
  min=$(sed -n 's/.*minimum size: \(.*\)$/\1/p' <<<"$hints"); max=$(sed -n 's/.*maximum size: \(.*\)$/\1/p' <<<"$hints")
  [[ -n $min && $min == "$max" ]] && pass "fixed size $min" || fail "resizable: $hints"
  # One task-bar entry: exactly one managed window, not skipped, with the icon.
  mine=0
  for c in $(xprop -root _NET_CLIENT_LIST | grep -o '0x[0-9a-f]*'); do
    [[ $(xprop -id "$c" WM_CLASS) == *'"linkfix"'* ]] && mine=$((mine + 1))
  done
  (( mine == 1 )) && pass "one task-bar window" || fail "$mine managed windows"
  [[ $(xprop -id "$wid" _NET_WM_STATE) == *SKIP_TASKBAR* ]] && fail "kept off the task bar" || pass "on the task bar"
  [[ $(xprop -id "$wid" _NET_WM_ICON) == *'Icon (128 x 128)'* ]] && pass "program icon" || fail "no program icon"
  xdo windowfocus --sync "$wid" key Return
fi
finish; [[ $s == 0 ]] && pass "status 0" || fail "status $s"
[[ ! -s $tmp/out ]] || fail "stdout: $(cat "$tmp/out")"

echo "--- $build: each way of dismissing ends the run with status 0"
close_box() { read -r x y w h < <(geometry "$1"); xdo mousemove $((x + w - 9)) $((y - 10)) click 1; }
click_ok() { read -r x y w h < <(geometry "$1"); xdo mousemove $((x + w / 2)) $((y + h - 30)) click 1; }
for way in Return KP_Enter Escape space click_ok close_box alt+F4; do
  start
  wid=$(box)
  if [[ -z $wid ]]; then fail "$way: no box"; finish; continue; fi
  case $way in
    click_ok|close_box) $way "$wid" ;;
    *) xdo windowfocus --sync "$wid" key "$way" ;;
  esac
  gone || fail "$way: the box stayed"
  finish; [[ $s == 0 ]] && pass "$way: status 0" || fail "$way: status $s"
done

echo "--- $build: Enter and Escape with Shift, Ctrl or Alt leave the box open"
start
wid=$(box)
for key in shift+Return ctrl+Return alt+Return shift+KP_Enter ctrl+KP_Enter shift+Escape ctrl+Escape alt+Escape; do
  [[ -n $wid ]] || break
  xdo windowfocus --sync "$wid" key "$key"
  sleep 0.3
  [[ -n $(xdo search --onlyvisible --classname '^linkfix$' 2>/dev/null) ]] && kill -0 "$pid" 2>/dev/null \
    && pass "$key: still open" || fail "$key dismissed the box"
  wid=$(box)
done
[[ -n $wid ]] && xdo windowfocus --sync "$wid" key Return
finish; [[ $s == 0 ]] || fail "status $s after the modifier keys"

echo "--- $build: a repaired document says so"
cp "$here/fixtures/damaged.ini" "$tmp/work/doc.ini"
start doc.ini
wid=$(box)
if [[ -n $wid ]]; then
  shows "$wid" "$completion" && pass "completion text" || fail "completion text"
  xdo windowfocus --sync "$wid" key Return
else
  fail "no box after the repair"
fi
finish; [[ $s == 0 ]] && pass "status 0" || fail "status $s"
cmp -s "$tmp/work/doc.ini" "$here/fixtures/damaged.repaired.ini" && pass "document repaired" || fail "document not repaired"

echo "--- $build: a document that cannot be saved gives the failure report"
# A long folder name makes the report wider than half the screen.
long="$tmp/work/フォルダ with a long name that will not fit on one line of the box"
mkdir -p "$long/folder.ini"
doc="$long/folder.ini"
(cd "$tmp/work" && env -u DISPLAY timeout 60 "$exe" "$doc" </dev/null >"$tmp/out" 2>"$tmp/terminal")
s=$?
[[ $s == 1 ]] && pass "without a display: status 1" || fail "without a display: status $s"
head -n1 "$tmp/terminal" | grep -qx "$failure_title" && pass "title on standard error" || fail "stderr: $(cat "$tmp/terminal")"
# The report's bytes as the terminal got them (UTF-8 here), after the title line.
tail -n +2 "$tmp/terminal" >"$tmp/report"
grep -q "^EFCreateError がモジュール LINK.FIX.BIN の [0-9A-F]\{8\} で発生しました。$" "$tmp/report" \
  && grep -qxF "ファイル $doc を作成できません." "$tmp/report" && pass "report on standard error" \
  || fail "report: $(cat "$tmp/report")"
# Then why, in the system's words, as Linux tools say it.
[[ $(tail -n1 "$tmp/report") == "linkfix: $doc: ディレクトリです" ]] && pass "the system's reason after the report" \
  || fail "reason: $(tail -n1 "$tmp/report")"
# The box shows the report's exact text: the terminal's lines with CR LF,
# the reason in the box's locale below.
(cd "$tmp/work" && LANG=C env -u DISPLAY timeout 60 "$exe" "$doc" </dev/null 2>&1 >/dev/null) | tail -n +2 >"$tmp/report.c"
[[ $(tail -n1 "$tmp/report.c") == "linkfix: $doc: Is a directory" ]] && pass "the reason in the C library's words" \
  || fail "reason in C: $(tail -n1 "$tmp/report.c")"
sed 's/$/\r/' "$tmp/report.c" >"$tmp/report.crlf"
# In the C locale, where the toolkit cannot put the Japanese title into
# WM_NAME itself.
run_lang=C start "$doc"; run_lang=
wid=$(box)
if [[ -n $wid ]]; then
  [[ $(caption "$wid") == "$failure_title" ]] && pass "report caption" || fail "report caption '$(caption "$wid")'"
  [[ $(wm_name "$wid") == "$failure_title" ]] && pass "report WM_NAME" || fail "report WM_NAME '$(wm_name "$wid")'"
  [[ $(xdo search --onlyvisible --name "^$failure_title\$" | head -n1) == "$wid" ]] && pass "found by name" || fail "not found by name"
  { printf '%s%s\r\n%s' "$rule" "$failure_title" "$rule"; cat "$tmp/report.crlf"; printf '%sOK\r\n%s' "$rule" "$rule"; } >"$tmp/expected"
  copied "$wid"
  cmp -s "$tmp/shown" "$tmp/expected" && pass "report text byte for byte" || { fail "report text"; diff <(od -c "$tmp/expected") <(od -c "$tmp/shown") | head; }
  read -r x y w h < <(geometry "$wid")
  (( w <= screen_w / 2 )) && pass "wrapped within half the screen ($w px)" || fail "report box $w px wide"
  import -window root "$shots/report.png"
  xdo windowfocus --sync "$wid" key Return
else
  fail "no report box"; cat "$tmp/err"
fi
finish; [[ $s == 1 ]] && pass "status 1" || fail "status $s"
[[ ! -s $tmp/err ]] && pass "nothing on standard error" || fail "stderr: $(cat "$tmp/err")"

echo "--- $build: several documents, the middle one failing: its report, then one completion notice"
cp "$here/fixtures/damaged.ini" "$tmp/work/one.ini"
cp "$here/fixtures/damaged.ini" "$tmp/work/three.ini"
ln -sfn loop.ini "$tmp/work/loop.ini"
start one.ini loop.ini three.ini
wid=$(box)
if [[ -n $wid ]]; then
  [[ $(caption "$wid") == "$failure_title" ]] && pass "the report comes first" || fail "first box '$(caption "$wid")'"
  copied "$wid"
  grep -q "^EFOpenError がモジュール LINK.FIX.BIN の [0-9A-F]\{8\} で発生しました。"$'\r'"\$" "$tmp/shown" \
    && grep -qxF "ファイル loop.ini は開けません."$'\r' "$tmp/shown" && pass "report of the failing document" \
    || fail "report: $(cat "$tmp/shown")"
  # The reason in the language of the locale (see report-several.png).
  grep -qxF "linkfix: loop.ini: シンボリックリンクの階層が多すぎます"$'\r' "$tmp/shown" && pass "the reason in Japanese" \
    || fail "reason: $(cat "$tmp/shown")"
  # In turn: the first is repaired, the last waits for the report.
  cmp -s "$tmp/work/one.ini" "$here/fixtures/damaged.repaired.ini" && cmp -s "$tmp/work/three.ini" "$here/fixtures/damaged.ini" \
    && pass "repaired in turn" || fail "not in turn"
  import -window root "$shots/report-several.png"
  xdo windowfocus --sync "$wid" key Return
  gone || fail "the report stayed"
  wid=$(box)
  if [[ -n $wid ]]; then
    shows "$wid" "$(closing 2 1)" && pass "then the closing notice: two repaired, one failed" || fail "second box"
    import -window root "$shots/closing.png"
    xdo windowfocus --sync "$wid" key Return
    gone || fail "the notice stayed"
  else
    fail "no completion notice after the report"
  fi
else
  fail "no box for several documents"; cat "$tmp/err"
fi
finish; [[ $s == 1 ]] && pass "status 1" || fail "status $s"
[[ -z $(xdo search --onlyvisible --classname '^linkfix$' 2>/dev/null) ]] && pass "one notice only" || fail "a third box"
cmp -s "$tmp/work/one.ini" "$here/fixtures/damaged.repaired.ini" && cmp -s "$tmp/work/three.ini" "$here/fixtures/damaged.repaired.ini" \
  && pass "the other two repaired" || fail "the other two not repaired"
[[ -L $tmp/work/loop.ini && $(readlink "$tmp/work/loop.ini") == loop.ini ]] && pass "the failing one left alone" || fail "loop.ini changed"
[[ ! -s $tmp/out && ! -s $tmp/err ]] && pass "nothing on the terminal" || fail "terminal: $(cat "$tmp/out" "$tmp/err")"
rm -f "$tmp/work/one.ini" "$tmp/work/three.ini" "$tmp/work/loop.ini"

echo "--- $build: a long path without blanks is broken without hyphens (see report-long-path.png)"
long_doc="$tmp/work/$(printf 'abcdefghij%.0s' $(seq 14))/x-y/folder.ini"
mkdir -p "$long_doc"
start "$long_doc"
wid=$(box)
if [[ -n $wid ]]; then
  read -r x y w h < <(geometry "$wid")
  (( w <= screen_w / 2 )) && pass "wrapped within half the screen ($w px)" || fail "report box $w px wide"
  import -window root "$shots/report-long-path.png"
  xdo windowfocus --sync "$wid" key Return
else
  fail "no report box for the long path"
fi
finish; [[ $s == 1 ]] && pass "status 1" || fail "status $s"

echo "--- $build: a report box that dies still leaves the report on standard error"
start "$doc"
wid=$(box)
if [[ -n $wid ]]; then
  # The box runs in a child of the program; end that child as a crash would.
  box_pid=$(xprop -id "$wid" _NET_WM_PID | awk '{print $3}')
  parent=$(ps -o ppid= -p "$box_pid" | tr -d ' ')
  if [[ $(ps -o comm= -p "$parent") == LINK.FIX.BIN ]]; then kill -KILL "$box_pid"; else fail "box process $box_pid"; fi
else
  fail "no report box"
fi
finish; [[ $s == 1 ]] && pass "status 1" || fail "status $s"
cmp -s "$tmp/err" "$tmp/terminal" && pass "report on standard error" || fail "stderr: $(cat "$tmp/err")"

echo "--- $build: a display that cannot be opened falls back to the terminal"
(cd "$tmp/work" && DISPLAY=:9999 timeout 60 "$exe" --gui </dev/null >"$tmp/out" 2>"$tmp/err")
s=$?
[[ $s == 0 && $(cat "$tmp/out") == "$instruction" ]] && pass "notice on standard output, status 0" || fail "notice: $s $(cat "$tmp/out" "$tmp/err")"
(cd "$tmp/work" && DISPLAY=:9999 timeout 60 "$exe" --gui "$doc" </dev/null >"$tmp/out" 2>"$tmp/err")
s=$?
[[ $s == 1 ]] && cmp -s "$tmp/err" "$tmp/terminal" && pass "report on standard error, status 1" || fail "report: $s $(cat "$tmp/err")"

echo "--- $build: a run from a terminal or a script opens no window, display or not"
# As a script runs it: no --gui, under timeout, output to a file.
cp "$here/fixtures/damaged.ini" "$tmp/work/script.ini"
(cd "$tmp/work" && timeout 5 "$exe" script.ini </dev/null >"$tmp/out" 2>&1)
s=$?
[[ $s == 0 && $(cat "$tmp/out") == "$completion" ]] && pass "completion on standard output, status 0" || fail "script run: $s $(cat "$tmp/out")"
[[ -z $(xdo search --onlyvisible --classname '^linkfix$' 2>/dev/null) ]] && pass "no window" || fail "a window appeared"
cmp -s "$tmp/work/script.ini" "$here/fixtures/damaged.repaired.ini" && pass "script run repaired" || fail "script run not repaired"
(cd "$tmp/work" && timeout 5 "$exe" "$doc" </dev/null >"$tmp/out" 2>"$tmp/err")
s=$?
[[ $s == 1 && ! -s $tmp/out ]] && cmp -s "$tmp/err" "$tmp/terminal" && pass "report on standard error, status 1" || fail "script report: $s $(cat "$tmp/out" "$tmp/err")"

echo "--- $build: a display that goes away while the box is open counts as dismissing it"
source "$here/../scripts/x-session.sh"
main_display=$DISPLAY
for what in notice report; do
  if ! x_session_start 800x600; then fail "no second X session"; break; fi
  export DISPLAY=$X_DISPLAY
  cp "$here/fixtures/damaged.ini" "$tmp/work/lost.ini"
  if [[ $what == notice ]]; then start lost.ini; else start "$doc"; fi
  wid=$(box)
  [[ -n $wid ]] || fail "$what: no box on the second display"
  x_session_stop
  export DISPLAY=$main_display
  finish
  if [[ $what == notice ]]; then
    [[ $s == 0 && $(cat "$tmp/out") == "$completion" && ! -s $tmp/err ]] \
      && pass "notice: status 0, the completion message on standard output" || fail "notice: $s $(cat "$tmp/out" "$tmp/err")"
    cmp -s "$tmp/work/lost.ini" "$here/fixtures/damaged.repaired.ini" && pass "the repair was saved" || fail "not repaired"
  else
    [[ $s == 1 ]] && cmp -s "$tmp/err" "$tmp/terminal" && pass "report: status 1, the report on standard error" \
      || fail "report: $s $(cat "$tmp/err")"
  fi
done

echo "--- $build: a document opened with the installed launcher"
prefix=$tmp/prefix
cmake --install "$build" --prefix "$prefix" >/dev/null
desktop=$prefix/share/applications/linkfix.desktop
for f in bin/linkfix lib/x86_64-linux-gnu/linkfix/linkfix-gtk.so share/icons/hicolor/scalable/apps/linkfix.svg \
         share/icons/hicolor/128x128/apps/linkfix.png; do
  [[ -f $prefix/$f ]] || fail "not installed: $f"
done
grep -qx 'Exec=linkfix --gui %F' "$desktop" && desktop-file-validate "$desktop" && pass "installed launcher" \
  || fail "launcher: $(cat "$desktop")"
# Two documents dropped at once, in two folders: the launcher hands over both.
dropped="$tmp/work/ドロップ 先/my doc.ini"
dropped2="$tmp/work/二つ目/other doc.ini"
mkdir -p "$(dirname "$dropped")" "$(dirname "$dropped2")"
cp "$here/fixtures/damaged.ini" "$dropped"
cp "$here/fixtures/damaged.ini" "$dropped2"
(cd "$tmp/work" && PATH=$prefix/bin:$PATH timeout 20 gio launch "$desktop" "$dropped" "$dropped2" </dev/null >"$tmp/out" 2>"$tmp/err")
wid=$(box)
if [[ -n $wid ]]; then
  # One run for both: a launcher that takes one file a run starts two.
  sleep 1
  boxes=$(xdo search --onlyvisible --classname '^linkfix$' 2>/dev/null | wc -l)
  [[ $boxes == 1 ]] && pass "one run for both documents" || fail "$boxes boxes for two documents"
  shows "$wid" "$(closing 2 0)" && pass "launched with the dropped files" || fail "launcher box"
  # The completion box is narrow: its caption "linkfix" must still fit.
  caption_fits "$wid" linkfix && pass "the whole caption fits" || fail "caption cut short"
  import -window root "$shots/completion.png"
  xdo windowfocus --sync "$wid" key Return
  gone || fail "launcher box stayed"
else
  fail "no box from the launcher: $(cat "$tmp/err")"
fi
for f in "$dropped" "$dropped2"; do
  cmp -s "$f" "$here/fixtures/damaged.repaired.ini" && pass "dropped document repaired: $f" || fail "dropped document not repaired: $f"
done

echo "--- $build: the Debian package installed with apt, a document dropped on its launcher"
deb=$(ls "$build"/linkfix_*_amd64.deb 2>/dev/null | head -n1)
gtk_deb=$(ls "$build"/linkfix-gtk_*_amd64.deb 2>/dev/null | head -n1)
if [[ -z $deb || -z $gtk_deb ]]; then
  echo "skip: no package in $build (made by cpack in the release build)"
elif (( EUID != 0 )); then
  echo "skip: installing the package needs root"
else
  was_installed=$(dpkg-query -W -f='${Status}' linkfix 2>/dev/null | grep -c "install ok installed" || true)
  if timeout 300 apt-get install -y -qq -o DPkg::Lock::Timeout=120 "$deb" "$gtk_deb" >"$tmp/apt.log" 2>&1; then
    pass "apt installed $(basename "$deb") $(basename "$gtk_deb")"
    for f in /usr/bin/linkfix /usr/lib/x86_64-linux-gnu/linkfix/linkfix-gtk.so /usr/share/applications/linkfix.desktop \
             /usr/share/man/man1/linkfix.1.gz /usr/share/man/ja/man1/linkfix.1.gz \
             /usr/share/metainfo/linkfix.metainfo.xml /usr/share/doc/linkfix/copyright; do
      [[ -f $f ]] || fail "package lacks $f"
    done
    cp "$here/fixtures/damaged.ini" "$dropped"
    cp "$here/fixtures/damaged.ini" "$dropped2"
    (cd "$tmp/work" && timeout 20 gio launch /usr/share/applications/linkfix.desktop "$dropped" "$dropped2" </dev/null >"$tmp/out" 2>"$tmp/err")
    wid=$(box)
    if [[ -n $wid ]]; then
      sleep 1
      boxes=$(xdo search --onlyvisible --classname '^linkfix$' 2>/dev/null | wc -l)
      [[ $boxes == 1 ]] && pass "one run for both documents" || fail "$boxes boxes for two documents"
      shows "$wid" "$(closing 2 0)" && pass "installed launcher repaired the dropped files" || fail "installed launcher box"
      caption_fits "$wid" linkfix && pass "the whole caption fits" || fail "caption cut short"
      xdo windowfocus --sync "$wid" key Return
      gone || fail "installed launcher box stayed"
    else
      fail "no box from the installed launcher: $(cat "$tmp/err")"
    fi
    for f in "$dropped" "$dropped2"; do
      cmp -s "$f" "$here/fixtures/damaged.repaired.ini" && pass "dropped document repaired: $f" || fail "dropped document not repaired: $f"
    done
    [[ $(/usr/bin/linkfix --version | head -n1) == "linkfix $(basename "$deb" | cut -d_ -f2)" ]] && pass "version" || fail "version $(/usr/bin/linkfix --version)"
    (( was_installed )) || timeout 300 apt-get purge -y -qq -o DPkg::Lock::Timeout=120 linkfix linkfix-gtk >/dev/null 2>&1 || true
  else
    fail "apt could not install $deb: $(tail -n5 "$tmp/apt.log")"
  fi
fi

echo "--- $build: $failures failure(s)"
(( failures == 0 ))
