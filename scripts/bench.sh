#!/usr/bin/env bash
# Speed and memory of linkfix, side by side with cat copying the same file,
# on generated documents in a memory file system (pass a folder to measure
# elsewhere). Each row: medians of hyperfine runs, peak memory, page faults.
# cp copying the file to a new one in the same folder is the floor of any
# save that writes the whole file: its column tells how far linkfix is from
# what the system itself costs.
# Usage: scripts/bench.sh [data-folder [linkfix [earlier-linkfix]]]
#   linkfix defaults to this tree's release build; give another build's
#   program to compare. An earlier build's program, where given, runs beside
#   it in the rows on the save's two roads (at the end).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DLINKFIX_TESTS=OFF -DLINKFIX_BENCH=ON >/dev/null
cmake --build build/bench -j"$(nproc)" >/dev/null
bin=$PWD/build/bench
data=${1:-$( [ -d /dev/shm ] && echo /dev/shm/linkfix-bench || echo "$PWD/build/bench-data")}
prog=${2:-$bin/linkfix}
earlier=${3:-}
mkdir -p "$data"
trap 'rm -rf "$data"' EXIT
unset DISPLAY WAYLAND_DISPLAY  # the runs without a box: the terminal gets the message

gen() { [ -f "$data/$2" ] || python3 bench/gen_doc.py "$1" "$3" "$data/$2"; }
gen plain0 plain-10mb.ini 200000
gen plain0 plain-64mb.ini 1250000
gen plain0 plain-100mb.ini 2000000
gen repair repair-1m.ini 1000000
gen written written-1m.ini 1000000
gen count tiny.ini 3
gen count count-2147483647.ini 2147483647
gen empty empty-16m.ini 16000000
gen plain plain-1m.ini 1000000
gen point point-1g.ini 1024
# A thousand tiny documents, and the list of their names for xargs.
if [ ! -f "$data/many.list" ]; then
  mkdir -p "$data/many-src" "$data/many"
  for i in $(seq 1000); do cp "$data/tiny.ini" "$data/many-src/doc$i.ini"; done
  for i in $(seq 1000); do echo "$data/many/doc$i.ini"; done >"$data/many.list"
fi

# Peak memory (KB) and page faults of one run on a fresh copy; options
# (--check) before the document.
peak() {
  cp "$data/$1" "$data/work.ini"
  /usr/bin/time -f "%M %R" "$prog" "${@:2}" "$data/work.ini" 2>&1 >/dev/null | tail -1
}

# A check that finds work for the repair ends with status 1: hyperfine is
# told to take that as a run like any other (-i).
compare() {  # label file [runs [options...]]
  local label=$1 file=$2 runs=${3:-10} size
  local opts=("${@:4}")
  size=$(stat -c %s "$data/$file")
  hyperfine -N -i --warmup 2 --runs "$runs" --export-json "$data/h.json" \
    --prepare "sh -c 'cp $data/$file $data/work.ini && rm -f $data/copy.ini'" \
    -n cat "cat $data/$file" \
    -n cp "cp $data/$file $data/copy.ini" \
    -n linkfix "$prog ${opts[*]} $data/work.ini" >/dev/null
  rm -f "$data/copy.ini"
  report "$label" "$size" $(peak "$file" "${opts[@]}")
}

# The thousand tiny documents: cat and linkfix each given all of them in
# one run (xargs), or one run a document (xargs -n1).
compare_many() {  # label xargs-options [linkfix options...]
  local label=$1 per=$2 size
  local opts=("${@:3}")
  size=$(cat "$data"/many-src/*.ini | wc -c)
  hyperfine -N -i --warmup 1 --runs 5 --export-json "$data/h.json" \
    --prepare "cp -r $data/many-src/. $data/many/" \
    -n cat "xargs $per -a $data/many.list cat" \
    -n linkfix "xargs $per -a $data/many.list $prog ${opts[*]}" >/dev/null
  report "$label" "$size" 0 0  # no one process to measure
}

report() {  # label size peak-KB faults: one row from $data/h.json
  python3 - "$data/h.json" "$@" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
label, size, peak, faults = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) * 1024, int(sys.argv[5])
c, m = r["cat"]["median"], r["linkfix"]["median"]
floor = f"{r['cp']['median']*1000:.1f} ms | {m/r['cp']['median']:.1f}x" if "cp" in r else "| "
memory = f"{peak/1e6:.1f} MB ({peak/size:.2f}x) | {faults}" if peak else " |"
print(f"| {label} | {size/1e6:.1f} MB | {c*1000:.1f} ms | {m*1000:.1f} ms | {m/c:.1f}x | {floor} | {memory} |")
PY
}

echo "| run | file | cat | linkfix | × cat | cp | × cp | peak memory | page faults |"
echo "|---|---|---|---|---|---|---|---|---|"
compare "load + save, Links=0, 200k sections" plain-10mb.ini
compare "load + save, Links=0, 1.25M sections" plain-64mb.ini
compare "load + save, Links=0, 2M sections" plain-100mb.ini
compare "repair, 1M links, half unset" repair-1m.ini
compare "repair, 1M links, half unset, in the written form" written-1m.ini
compare "tiny document, no display" tiny.ini 100
compare "Links=2147483647, 3 links held" count-2147483647.ini 100
compare "16M empty sections" empty-16m.ini 3
compare "a kept link's Point value of 1 GiB, in another form" point-1g.ini 3
compare "check, 1M links, half unset" repair-1m.ini 10 --check
compare "check, 1M links, nothing to change" plain-1m.ini 10 --check
# The repair of the same file writes nothing: it should cost what the check does.
compare "repair, 1M links, nothing to change (nothing written)" plain-1m.ini
compare "check, tiny document" tiny.ini 100 --check
compare_many "check, 1000 tiny documents, one run" "" --check
compare_many "check, 1000 tiny documents, 1000 runs" "-n1" --check
compare_many "repair, 1000 tiny documents, one run" ""
compare_many "repair, 1000 tiny documents, 1000 runs" "-n1"
echo
echo "Peak memory per section of the 16M empty sections, beyond the file:"
size=$(stat -c %s "$data/empty-16m.ini")
read -r kb _ < <(peak empty-16m.ini)
python3 -c "print(f'{($kb * 1024 - $size) / 16e6:.1f} bytes a section')"

echo
echo "== the check beside the repair without its save (load, repair in memory, release), in one process"
for file in repair-1m.ini plain-1m.ini; do
  echo "-- $file"
  "$bin/bench/check_bench" "$data/$file" --benchmark_min_time=2 --benchmark_repetitions=3 \
    --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '^BM.*(median|cv)'
done

echo
echo "== lookups against document size"
"$bin/bench/lookup_bench" --benchmark_min_time=0.2 2>/dev/null | grep -E '^BM_'

echo
echo "== the save's two roads, 64 MB: replaced (the rename), and hard-linked (in place, with its journal)"
# The journal is a flushed copy of the old bytes written before the first
# one is overwritten: its cost is the in-place row against an earlier build
# without one (the third argument), and against the rename.
roads() {  # label prepare
  local cmds=(-n linkfix "$prog $data/work.ini")
  [ -n "$earlier" ] && cmds+=(-n earlier "$earlier $data/work.ini")
  hyperfine -N -i --warmup 2 --runs 10 --export-json "$data/h.json" --prepare "$2" "${cmds[@]}" >/dev/null
  python3 - "$data/h.json" "$1" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
row = f"| {sys.argv[2]} | {r['linkfix']['median']*1000:.1f} ms (sd {r['linkfix']['stddev']*1000:.1f}) |"
if "earlier" in r:
    e = r["earlier"]
    row += f" {e['median']*1000:.1f} ms (sd {e['stddev']*1000:.1f}) | {r['linkfix']['median']/e['median']:.2f}x |"
print(row)
PY
}
echo "| road | linkfix | earlier build | ratio |"
echo "|---|---|---|---|"
roads "replace (rename), 64 MB" "cp $data/plain-64mb.ini $data/work.ini"
roads "in place, hard-linked, 64 MB" "sh -c 'cp $data/plain-64mb.ini $data/work.ini && ln -f $data/work.ini $data/work-link.ini'"
rm -f "$data/work-link.ini"
