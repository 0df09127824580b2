# What the Windows save promises about the user's file, end to end under
# Wine: sourced by scripts/test-windows.sh after its own checks, inside its
# Wine session and X display. It uses that script's helpers and settings:
# start, box, finish, dismiss, expect, fail, group, descendants; $exe, $build, $work, $wine,
# $WINEPREFIX, $notice_title, $report_title.
# Each case runs linkfix.exe on a document and checks the exit status, the
# document's bytes and what else is in its folder.

echo "=== windows: the file guarantees"
hold_exe=$build/tests/hold_file_win32.exe
repaired=$root/tests/fixtures/damaged.repaired.ini
damaged=$root/tests/fixtures/damaged.ini

# run_doc DIR ARG WANT_STATUS: one run on ARG in DIR, its box dismissed.
run_doc() {
  local dir=$1 arg=$2 want=$3 title=$notice_title id
  [ "$want" = 1 ] && title=$report_title
  start "$dir" "$arg"
  id=$(box "$title")
  [ -n "$id" ] || fail "no '$title' box ($arg)"
  [ -n "$id" ] && dismiss "$id" Return
  expect "status ($arg)" "$(finish "$dir")" "$want"
}

# hold DIR NAME MS [ACCESS SHARE]: another process holds DIR/NAME open (by
# default for reading, with read sharing only) for MS milliseconds; returns
# once it has the file.
hold() {
  local out=$work/hold-$2.out
  rm -f "$out"
  (cd "$1" && timeout 120 "$wine" "$hold_exe" "$2" "${4:-0x80000000}" "${5:-0x1}" - - "$3" </dev/null >"$out" 2>/dev/null) &
  hold_pid=$!
  local deadline=$((SECONDS + 30))
  until grep -q holding "$out" 2>/dev/null || ((SECONDS >= deadline)); do sleep 0.05; done
  grep -q holding "$out" 2>/dev/null || fail "the other process did not get hold of $2"
}

group "a document held open by another process for a moment: the save waits and repairs it"
d=$work/held-moment; mkdir -p "$d"
cp "$damaged" "$d/a.ini"
hold "$d" a.ini 400
run_doc "$d" a.ini 0
wait "$hold_pid" 2>/dev/null || true
cmp -s "$d/a.ini" "$repaired" || fail "a.ini held for a moment was not repaired"
expect "files (held for a moment)" "$(ls -A "$d" | tr '\n' ' ')" "a.ini "

group "a document held open for good: the report, status 1, the file intact, nothing left"
d=$work/held-good; mkdir -p "$d"
cp "$damaged" "$d/a.ini"
hold "$d" a.ini 6000
run_doc "$d" a.ini 1
wait "$hold_pid" 2>/dev/null || true
cmp -s "$d/a.ini" "$damaged" || fail "a.ini held for good was changed"
expect "files (held for good)" "$(ls -A "$d" | tr '\n' ' ')" "a.ini "

group "a run ended while another process holds the document: the new file goes with it"
d=$work/held-ended; mkdir -p "$d"
cp "$damaged" "$d/a.ini"
hold "$d" a.ini 8000
start "$d" a.ini
# The save waits about a second for the document; its new file, with the
# whole new text, is there meanwhile.
deadline=$((SECONDS + 30))
until ls -A "$d" | grep -q '^\.a\.ini\.linkfix-new-' || ((SECONDS >= deadline)); do sleep 0.02; done
if ls -A "$d" | grep -q '^\.a\.ini\.linkfix-new-'; then
  # Ended as End task or a log-off ends it: the Wine process of the run,
  # and what started it, go at once.
  kill -9 $(descendants "$run_pid") "$run_pid" 2>/dev/null || true
  wait "$run_pid" 2>/dev/null || true
  sleep 0.5
else
  fail "no new file seen while the save waited"
  id=$(box "$report_title"); [ -n "$id" ] && dismiss "$id" Return
  finish "$d" >/dev/null
fi
wait "$hold_pid" 2>/dev/null || true
cmp -s "$d/a.ini" "$damaged" || fail "a.ini was changed by the ended run"
expect "files (run ended)" "$(ls -A "$d" | tr '\n' ' ')" "a.ini "

group "the new file takes the document's name in one rename: the name is never empty, a run ended there leaves nothing"
# The wineserver of this session does the rename; strace holds every
# rename before the system makes it (an unlink is not held), while the name
# is watched; the run is ended once the new text has the name.
server=""
for p in $(pgrep -x wineserver64; pgrep -x wineserver); do
  if tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | grep -qx "WINEPREFIX=$WINEPREFIX"; then server=$p; fi
done
d=$work/rename; mkdir -p "$d"
cp "$damaged" "$d/a.ini"
strace_pid=""
if [ -n "$server" ]; then
  strace -qq -o /dev/null -p "$server" -e trace=rename,renameat,renameat2 \
    -e inject=rename,renameat,renameat2:delay_enter=2000000 &
  strace_pid=$!
  sleep 1
fi
if [ -n "$strace_pid" ] && kill -0 "$strace_pid" 2>/dev/null; then
  start "$d" a.ini
  empty=0 seen_new=0 deadline=$((SECONDS + 30))
  while ((SECONDS < deadline)) && kill -0 "$run_pid" 2>/dev/null; do
    [ -e "$d/a.ini" ] || empty=$((empty + 1))
    ls -A "$d" | grep -q '^\.a\.ini\.linkfix-new-' && seen_new=1
    # Held in the rename: the new text has the name, the run is ended.
    if cmp -s "$d/a.ini" "$repaired"; then
      kill -9 $(descendants "$run_pid") "$run_pid" 2>/dev/null || true
      break
    fi
    sleep 0.01
  done
  wait "$run_pid" 2>/dev/null || true
  kill "$strace_pid" 2>/dev/null; wait "$strace_pid" 2>/dev/null || true
  expect "times the document's name was empty" "$empty" 0
  expect "the new file seen beside the document" "$seen_new" 1
  cmp -s "$d/a.ini" "$repaired" || fail "the run held in its rename did not leave the repaired document"
  expect "files (ended in the rename)" "$(ls -A "$d" | tr '\n' ' ')" "a.ini "
else
  [ -n "$strace_pid" ] && { kill "$strace_pid" 2>/dev/null; wait "$strace_pid" 2>/dev/null || true; }
  echo "SKIP: the rename held open: strace cannot attach to this session's wineserver here"
fi

group "a document another process is writing for a moment: the load waits and repairs it"
d=$work/writing-moment; mkdir -p "$d"
cp "$damaged" "$d/a.ini"
# Open for writing (GENERIC_WRITE, read and write sharing): the load's open,
# which lets no one else write, is refused until the writer lets go.
hold "$d" a.ini 700 0x40000000 0x3
run_doc "$d" a.ini 0
wait "$hold_pid" 2>/dev/null || true
cmp -s "$d/a.ini" "$repaired" || fail "a.ini written for a moment was not repaired"
expect "files (written for a moment)" "$(ls -A "$d" | tr '\n' ' ')" "a.ini "

group "a document another process keeps writing: the open report, status 1, the file intact"
d=$work/writing-good; mkdir -p "$d"
cp "$damaged" "$d/a.ini"
hold "$d" a.ini 6000 0x40000000 0x3
start "$d" a.ini
id=$(box "$report_title")
[ -n "$id" ] || fail "no failure report (kept writing)"
[ -n "$id" ] && dismiss "$id" Return
expect "status (kept writing)" "$(finish "$d")" 1
wait "$hold_pid" 2>/dev/null || true
cmp -s "$d/a.ini" "$damaged" || fail "a.ini kept open for writing was changed"
expect "files (kept writing)" "$(ls -A "$d" | tr '\n' ' ')" "a.ini "

group "documents far past MAX_PATH: 300 and 1,000 bytes deep repaired, a missing one created"
for depth in 300 1000; do
  d=$work/deep-$depth; mkdir -p "$d"
  deep=$d
  # Z:\ + the Linux path with backslashes is the path Wine shows; folders of
  # ten letters until the name fills the rest.
  while [ $((${#deep} + 2 + 11 + 1 + 6)) -le "$depth" ]; do deep=$deep/dddddddddd; done
  mkdir -p "$deep"
  name=$(printf '%*s' $((depth - 2 - ${#deep} - 1 - 4)) '' | tr ' ' n).ini
  winpath="Z:${deep//\//\\}\\$name"
  expect "length of the deep path" "${#winpath}" "$depth"
  cp "$damaged" "$deep/$name"
  run_doc "$d" "$winpath" 0
  cmp -s "$deep/$name" "$repaired" || fail "the document $depth bytes deep was not repaired"
  expect "files ($depth deep)" "$(ls -A "$deep" | tr '\n' ' ')" "$name "
  rm "$deep/$name"
  run_doc "$d" "$winpath" 0
  expect "new document $depth deep" "$(cat "$deep/$name" 2>/dev/null; echo x)" "${empty_table}x"
  expect "files ($depth deep, new)" "$(ls -A "$deep" | tr '\n' ' ')" "$name "
done

group "a symbolic link stays a link; the file it leads to is repaired"
d=$work/symlink; mkdir -p "$d/real"
cp "$damaged" "$d/real/doc.ini"
ln -s real/doc.ini "$d/link.ini"
run_doc "$d" link.ini 0
[ -L "$d/link.ini" ] || fail "link.ini is no longer a symbolic link"
cmp -s "$d/real/doc.ini" "$repaired" || fail "the link's target was not repaired"
expect "files (symlink)" "$(ls -A "$d" "$d/real" | tr '\n' ' ')" "$d: link.ini real  $d/real: doc.ini "

group "a hard-linked document is written in place: both names see the repair"
d=$work/hardlink; mkdir -p "$d"
cp "$damaged" "$d/a.ini"
ln "$d/a.ini" "$d/b.ini"
run_doc "$d" a.ini 0
cmp -s "$d/a.ini" "$repaired" || fail "a.ini (hard-linked) was not repaired"
cmp -s "$d/b.ini" "$repaired" || fail "b.ini does not share the repair"
expect "links (hardlink)" "$(stat -c %h "$d/a.ini")" 2
expect "files (hardlink)" "$(ls -A "$d" | tr '\n' ' ')" "a.ini b.ini "

group "a document whose full path is 25 bytes short of MAX_PATH"
d=$work/long; mkdir -p "$d"
long=$d
# Z:\ + the Linux path with backslashes: that is the path Wine shows.
while [ $((${#long} + 2 + 1 + 11 + 6)) -le 234 ]; do long=$long/dddddddddd; done
mkdir -p "$long"
name=$(printf '%*s' $((234 - 2 - ${#long} - 1 - 4)) '' | tr ' ' n).ini
winpath="Z:${long//\//\\}\\$name"
expect "length of the long path" "${#winpath}" 234
cp "$damaged" "$long/$name"
run_doc "$d" "$winpath" 0
cmp -s "$long/$name" "$repaired" || fail "the document 25 bytes short of MAX_PATH was not repaired"
expect "files (long)" "$(ls -A "$long" | tr '\n' ' ')" "$name "

group "a disk that fills: the write error, status 1, the document unchanged, nothing left"
d=$work/full; mkdir -p "$d"
if mount -t tmpfs -o size=256k linkfix-full "$d" 2>/dev/null; then
  # A document whose repair is larger than what is left: LF breaks become
  # CR LF.
  { printf '[RerederurIvad]\nLinks=0\n[Big]\n'; for i in $(seq 20000); do printf 'k%d=v\n' "$i"; done; } >"$d/doc.ini"
  head -c 150000 "$d/doc.ini" >"$work/full-doc.ini"
  mv "$work/full-doc.ini" "$d/doc.ini"
  cp "$d/doc.ini" "$work/full-before.ini"
  dd if=/dev/zero of="$d/fill" bs=4k 2>/dev/null || true
  rm -f "$WINEPREFIX/dosdevices/t:"
  ln -s "$d" "$WINEPREFIX/dosdevices/t:"
  run_doc "$work" 'T:\doc.ini' 1
  cmp -s "$d/doc.ini" "$work/full-before.ini" || fail "the document on the full disk was changed"
  expect "files (full disk)" "$(ls -A "$d" | tr '\n' ' ')" "doc.ini fill "
  rm -f "$WINEPREFIX/dosdevices/t:"
  umount "$d" || fail "could not unmount the full disk"
else
  echo "SKIP: disk-full check: a memory file system cannot be mounted here (needs root and mount rights)"
fi

# cut_link DIR: a hard-linked document of 3,000 links (2,000 kept), one/a.ini
# and two/b.ini, whose write in place was cut once half of its first write
# of new bytes had landed (the process gone as a power cut or End task ends
# it); DIR/old.ini its old bytes, DIR/new.ini the text the cut run wrote.
cut_link() {
  local d=$1 status=0
  mkdir -p "$d/one" "$d/two" "$d/plain"
  awk 'BEGIN { printf "[RerederurIvad]\r\nLinks=3000\r\n"
    for (i = 0; i < 3000; i++) {
      printf "[Link%d]\r\nMain=%d\r\n", i, i
      if (i % 3 != 1) printf "Origin=%d\r\n", i + 1
      printf "Final=%d\r\nPoint=10,20\r\n\r\n", i + 2 } }' >"$d/old.ini"
  cp "$d/old.ini" "$d/one/a.ini"
  ln "$d/one/a.ini" "$d/two/b.ini"
  # The text the program writes: its repair of a plain copy.
  cp "$d/old.ini" "$d/plain/c.ini"
  run_doc "$d/plain" c.ini 0
  cp "$d/plain/c.ini" "$d/new.ini"
  (cd "$d" && timeout 120 "$wine" "$build/tests/save_file_win32.exe" 'one\a.ini' '@new.ini' end-in-overwrite \
    </dev/null >/dev/null 2>&1) || status=$?
  expect "status of the cut save" "$status" 9
  cmp -s "$d/one/a.ini" "$d/old.ini" && fail "the cut save left the old bytes"
  head -c 61 "$d/one/a.ini" | grep -q '^; linkfix: a save was interrupted here' || fail "the torn document has no mark"
  expect "journals beside a.ini" "$(ls -A "$d/one" | grep -c '^\.a\.ini\.linkfix-old-')" 1
}

group "a write in place into a hard-linked document cut in the middle: the next run, by the other name in another folder, puts it right and repairs"
d=$work/cut-put-right
cut_link "$d"
start "$d/two" b.ini
for what in "put-right notice" "completion notice"; do
  id=$(box "$notice_title")
  [ -n "$id" ] || fail "no $what"
  [ -n "$id" ] && dismiss "$id" Return
done
expect "status (put right)" "$(finish "$d/two")" 0
cmp -s "$d/two/b.ini" "$d/new.ini" || fail "b.ini was not put right and repaired"
expect "links (put right)" "$(stat -c %h "$d/one/a.ini")" 2
expect "files (put right)" "$(ls -A "$d/one" "$d/two" | tr '\n' ' ')" "$d/one: a.ini  $d/two: b.ini "

group "the torn document edited since: the next run by the other name refuses, touches nothing, the journal stays"
d=$work/cut-edited
cut_link "$d"
printf '[Added]\r\nby=hand\r\n' >>"$d/one/a.ini"
cp "$d/one/a.ini" "$d/edited.ini"
journal=$(ls -A "$d/one" | grep '^\.a\.ini\.linkfix-old-')
run_doc "$d/two" b.ini 1
cmp -s "$d/two/b.ini" "$d/edited.ini" || fail "the edited torn document was touched"
cmp -s "$d/one/$journal" "$d/old.ini" || fail "the journal is no longer the old bytes"
expect "files (edited)" "$(ls -A "$d/two" | tr '\n' ' ')" "b.ini "
