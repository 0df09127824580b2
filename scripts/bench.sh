#!/usr/bin/env bash
# Speed and memory of linkfix, each row side by side with what the system
# itself costs for the same file, in one run on a memory file system:
#   cat>copy  cat DOC > COPY (read the file, write a new one)
#   cp        cp DOC COPY
#   floor     bench/floor.c, the least a correct load and save must do: read
#             the whole file into memory, find every line end (SSE2), write
#             a new file in the folder, flush it, rename it over the
#             document, flush the folder
# Every row is the median of interleaved rounds (each round runs each
# command once, in turn, on a fresh copy), so that a busy moment of the
# machine weighs on all of them alike. Peak memory is linkfix's own, as
# the system counts it, and its ratio to the file's size.
#
# Usage: scripts/bench.sh [--large] [--instructions] [--rounds N]
#                         [--linkfix PROG] [--earlier PROG] [--data DIR]
#   --large         adds the row of a 1 GiB Point value (4 GiB of memory)
#   --instructions  adds instruction counts (callgrind) of the load + save
#                   and the repairs, a section and a line
#   --rounds N      rounds of the large rows (11); the tiny rows take 5 times
#                   as many, the 16M empty sections half
#   --linkfix PROG  the program measured (this tree's release build)
#   --earlier PROG  another build's program, run beside it in every row
#   --data DIR      where the documents go (/dev/shm/linkfix-bench); it
#                   should be a memory file system, so that the disk's
#                   speed is no part of any row
# The Windows program (build/windows/linkfix.exe, or $LINKFIX_WINDOWS_EXE)
# runs under Wine on the same documents where it exists, with Wine's own
# start (a run of "cmd /c exit") taken off. The notes give beside it the
# start of an empty program of the same cross compiler (bench/empty_win32.c,
# built here where the compiler exists), and the rows with that taken off.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
large=0 instructions=0 rounds=11 prog="" earlier="" data=/dev/shm/linkfix-bench
while (($#)); do
  case $1 in
    --large) large=1 ;;
    --instructions) instructions=1 ;;
    --rounds) rounds=$2; shift ;;
    --linkfix) prog=$2; shift ;;
    --earlier) earlier=$2; shift ;;
    --data) data=$2; shift ;;
    *) sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2 ;;
  esac
  shift
done
[ -d /dev/shm ] || [ "$data" != /dev/shm/linkfix-bench ] || data=$root/build/bench-data

scripts/deps.sh bench
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DLINKFIX_TESTS=OFF -DLINKFIX_BENCH=ON >/dev/null
cmake --build build/bench -j"$(nproc)" >/dev/null
bin=$root/build/bench
run=$bin/bench/bench_run
floor=$bin/bench/floor
prog=${prog:-$bin/linkfix}
mkdir -p "$data"
trap 'rm -rf "$data"' EXIT
unset DISPLAY WAYLAND_DISPLAY  # no box: the terminal gets the message
export XDG_STATE_HOME=$data/state HOME=$data/home TMPDIR=$data/tmp  # the runs' journals stay here
mkdir -p "$XDG_STATE_HOME" "$HOME" "$TMPDIR"
fs=$(stat -f -c %T "$data")
[ "$fs" = tmpfs ] || echo "note: $data is on $fs, not tmpfs: the disk is part of every row" >&2

gen() { [ -f "$data/$2" ] || python3 bench/gen_doc.py "$1" "$3" "$data/$2"; }
gen plainm1 saved-64mb.ini 1250000
gen mixed0 mixed-64mb.ini 900000
gen repair repair-1m.ini 1000000
gen written written-1m.ini 1000000
gen count tiny.ini 3
gen empty empty-16m.ini 16000000
((large)) && gen point point-1g.ini 1024
# The repair's own output: a document the repair leaves as it is.
if [ ! -f "$data/repaired-1m.ini" ]; then
  cp "$data/written-1m.ini" "$data/repaired-1m.ini"
  "$prog" "$data/repaired-1m.ini" >/dev/null
fi
# A thousand tiny documents, and the lists of their names.
if [ ! -f "$data/many.list" ]; then
  mkdir -p "$data/many-src" "$data/many" "$data/many-copy"
  for i in $(seq 1000); do cp "$data/tiny.ini" "$data/many-src/doc$i.ini"; done
  for i in $(seq 1000); do echo "$data/many/doc$i.ini"; done >"$data/many.list"
fi

# The Windows program under Wine, in a warm session of its own.
wine=/usr/lib/wine/wine64 exe=${LINKFIX_WINDOWS_EXE:-$root/build/windows/linkfix.exe} windows=0 empty=""
if [ -f "$exe" ] && [ -x "$wine" ]; then
  export WINEPREFIX=$data/wineprefix WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
  # A new prefix is made by the first run, whose helpers go on setting it up
  # for some seconds after it: they are waited out, so that no row shares
  # the machine with them. Then one warm server for all.
  mkdir -p "$WINEPREFIX"
  timeout 300 "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
  timeout 120 /usr/lib/wine/wineserver -w </dev/null >/dev/null 2>&1 || true
  /usr/lib/wine/wineserver -p </dev/null >/dev/null 2>&1 || true
  timeout 60 "$wine" cmd /c exit </dev/null >/dev/null 2>&1 || true
  trap '/usr/lib/wine/wineserver -k >/dev/null 2>&1 || true; rm -rf "$data"' EXIT
  windows=1
  # The empty program of the same cross compiler, its start alone.
  if command -v x86_64-w64-mingw32-gcc-posix >/dev/null; then
    empty=$bin/bench/empty_win32.exe
    x86_64-w64-mingw32-gcc-posix -O2 -mwindows -static bench/empty_win32.c -o "$empty" -luser32 -lgdi32 -ladvapi32
  fi
fi
: >"$data/wine-rows"
windows_note=""
((windows)) || windows_note="The Windows program was not measured: no build at $exe (scripts/test.sh windows makes one) or no Wine."

# row LABEL FILE ROUNDS [--wine] [--link] [linkfix options...]: one table row.
# --wine adds the Windows program; --link gives the document a second name
# (a hard link), so that the save writes in place.
row() {
  local label=$1 file=$2 n=$3 with_wine=0 link=0
  shift 3
  while [[ ${1:-} == --wine || ${1:-} == --link ]]; do
    [[ $1 == --wine ]] && with_wine=$windows
    [[ $1 == --link ]] && link=1
    shift
  done
  local opts="$*" src=$data/$file work=$data/work.ini
  local prep="cp $src $work && rm -f $data/copy.ini"
  ((link)) && prep+=" && ln -f $work $data/work-link.ini"
  local cmds=(cat "cat $src >$data/copy.ini" cp "cp $src $data/copy.ini" floor "$floor $work"
              linkfix "$prog $opts $work")
  [ -n "$earlier" ] && cmds+=(earlier "$earlier $opts $work")
  ((with_wine)) && cmds+=(wine "$wine $exe $opts $work" wine-start "$wine cmd /c exit")
  ((with_wine)) && [ -n "$empty" ] && cmds+=(wine-empty "$wine $empty")
  "$run" "$n" "$prep" "${cmds[@]}" >"$data/times"
  rm -f "$data/work-link.ini"
  report "$label" "$(stat -c %s "$src")"
}

# many LABEL ROUNDS [linkfix options...]: the thousand tiny documents, every
# program given all of them in one run (the floor saves one file a run, so
# it has no column here).
many() {
  local label=$1 n=$2
  shift 2
  local opts="$*" size
  size=$(cat "$data"/many-src/*.ini | wc -c)
  ls "$data"/many-src/*.ini >"$data/many-src.list"
  local cmds=(cat "cat @$data/many.list >$data/copy.ini" cp "cp @$data/many-src.list $data/many-copy"
              linkfix "$prog $opts @$data/many.list")
  [ -n "$earlier" ] && cmds+=(earlier "$earlier $opts @$data/many.list")
  "$run" "$n" "cp -r $data/many-src/. $data/many/" "${cmds[@]}" >"$data/times"
  report "$label" "$size"
}

# report LABEL SIZE: the Markdown row, from bench_run's lines in $data/times.
report() {
  python3 - "$@" "$earlier" "$data/times" "$data/wine-rows" <<'PY'
import sys
label, size, earlier, times, wine_rows = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
t, peak, faults = {}, {}, {}
for line in open(times):
    name, seconds, kb, pf = line.split()
    t[name], peak[name], faults[name] = float(seconds), int(kb) * 1024, int(pf)
ms = lambda s: f"{s * 1000:,.1f} ms" if s < 10 else f"{s:,.2f} s"
ratio = lambda a, b: f"{a / b:.2f}" if b > 0 else ""
size_text = f"{size / 1e6:,.1f} MB" if size >= 1e6 else f"{size / 1e3:,.1f} kB"
lf = t["linkfix"]
cells = [label, size_text, ms(t["cat"]), ms(t["cp"]), ms(t["floor"]) if "floor" in t else "", ms(lf),
         ratio(lf, t["cat"]), ratio(lf, t["floor"]) if "floor" in t else "",
         f"{peak['linkfix'] / 1e6:,.1f} MB" + (f" ({peak['linkfix'] / size:.2f}×)" if size > 1e6 else ""),
         f"{faults['linkfix']:,}" + (f" ({faults['earlier']:,})" if "earlier" in faults else "")]
if earlier:
    cells.append(f"{ms(t['earlier'])} ({ratio(lf, t['earlier'])})" if "earlier" in t else "")
if "wine" in t:
    w = t["wine"] - t["wine-start"]
    cells += [ms(w), ratio(w, lf)]
    if "wine-empty" in t:
        e = t["wine"] - t["wine-empty"]
        with open(wine_rows, "a") as notes:
            notes.write(f"- {label}: {ms(e)}, {ratio(e, lf)} × Linux (empty program {ms(t['wine-empty'])}, "
                        f"\"cmd /c exit\" {ms(t['wine-start'])})\n")
else:
    cells += ["", ""]
print("| " + " | ".join(cells) + " |")
PY
}

big=$rounds tiny=$((rounds * 5)) slow=$(((rounds + 1) / 2))
head="| run | file | cat>copy | cp | floor | linkfix | × cat>copy | × floor | linkfix's peak memory (× file) | page faults (earlier build's)"
rule="|---|---|---|---|---|---|---|---|---|---"
[ -n "$earlier" ] && head+=" | earlier build (this ÷ it)" rule+="|---"
echo "$head | Windows under Wine | × Linux |"
echo "$rule|---|---|"
row "load + save, 64 MB, \`Links=-1\` (only the count is written anew), the rest in the saved form" saved-64mb.ini "$big" --wine
row "load + save, 64 MB, \`Links=0\`, LF and mixed forms" mixed-64mb.ini "$big" --wine
row "repair, 1M links, half unset, in mixed forms" repair-1m.ini "$big" --wine
row "repair, 1M links, half unset, in the written form" written-1m.ini "$big" --wine
row "repair, 500k links already repaired (nothing to change)" repaired-1m.ini "$big"
row "check of the same" repaired-1m.ini "$big" --check
row "load + save in place, 64 MB, hard-linked (with its journal)" saved-64mb.ini "$big" --link --wine
row "tiny document (3 links)" tiny.ini "$tiny"
many "1,000 tiny documents in one run" "$big"
row "16M empty sections (\`[]\` lines, LF)" empty-16m.ini "$slow"
((large)) && row "a kept link whose \`Point\` value is 1 GiB, in another form" point-1g.ini 3
echo
size=$(stat -c %s "$data/empty-16m.ini")
"$run" 1 "cp $data/empty-16m.ini $data/work.ini" linkfix "$prog $data/work.ini" >"$data/times"
read -r _ _ kb _ <"$data/times"
python3 -c "print(f'Growth: the 16M empty sections take {($kb * 1024 - $size) / 16e6:.1f} bytes a section beyond the file.')"
[ -n "$windows_note" ] && echo "$windows_note"
if ((windows)); then
  # What is taken off the Windows rows, beside a whole run of the Windows
  # program on the tiny document (its start under Wine, which also loads
  # the system's window libraries, and its little work).
  starts=(start "$wine cmd /c exit")
  [ -n "$empty" ] && starts+=(empty "$wine $empty")
  "$run" "$tiny" "cp $data/tiny.ini $data/work.ini" "${starts[@]}" tiny "$wine $exe $data/work.ini" >"$data/times"
  python3 - "$data/times" "$data/wine-rows" <<'PY'
import sys
t = {line.split()[0]: float(line.split()[1]) for line in open(sys.argv[1])}
ms = lambda s: f"{s * 1000:,.1f} ms"
print(f"Wine's own start, taken off the Windows rows: {ms(t['start'])} (\"cmd /c exit\"); "
      f"the Windows program's whole run on the tiny document: {ms(t['tiny'])}.")
if "empty" in t:
    print(f"An empty program of the same cross compiler (bench/empty_win32.c) starts in {ms(t['empty'])}: "
          f"the tiny document's own work is {ms(t['tiny'] - t['empty'])}. "
          "The Windows rows with its start taken off instead, each from the same rounds:")
    print(open(sys.argv[2]).read(), end="")
PY
fi

if ((instructions)); then
  echo
  echo "Instructions (callgrind, the whole run) on documents of 100,000 sections:"
  gen plainm1 saved-100k.ini 100000
  gen mixed0 mixed-100k.ini 100000
  gen repair repair-100k.ini 100000
  gen written written-100k.ini 100000
  for file in saved-100k.ini mixed-100k.ini repair-100k.ini written-100k.ini; do
    lines=$(wc -l <"$data/$file")
    for p in "$prog" $earlier; do
      cp "$data/$file" "$data/work.ini"
      ir=$(valgrind --tool=callgrind --callgrind-out-file=/dev/null "$p" "$data/work.ini" 2>&1 >/dev/null |
           sed -n 's/.*Collected : //p')
      python3 -c "print(f'- $file ($lines lines), $( [ "$p" = "$prog" ] && echo linkfix || echo earlier build): {$ir:,} instructions, {$ir / 100000:,.0f} a section, {$ir / $lines:,.0f} a line')"
    done
  done
fi

cat <<'EOF'

How to measure: `scripts/bench.sh` (about three minutes; `--large` adds the
1 GiB row, `--instructions` the instruction counts, `--earlier PROG` another
build beside this one). Each row is the median of interleaved rounds in one
run on a memory file system, every command on a fresh copy of the same
document: compare the ratios within one run, not times across runs or
machines. Peak memory is the largest resident size the system reports for
the run. The floor program is `bench/floor.c`.
EOF
