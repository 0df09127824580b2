#!/usr/bin/env bash
# Speed and memory of linkfix, side by side with cat copying the same file,
# on generated documents in a memory file system (pass a folder to measure
# elsewhere). Each row: medians of hyperfine runs, peak memory, page faults.
# Usage: scripts/bench.sh [data-folder [linkfix]]
#   linkfix defaults to this tree's release build; give another build's
#   program to compare.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DLINKFIX_TESTS=OFF -DLINKFIX_BENCH=ON >/dev/null
cmake --build build/bench -j"$(nproc)" >/dev/null
bin=$PWD/build/bench
data=${1:-$( [ -d /dev/shm ] && echo /dev/shm/linkfix-bench || echo "$PWD/build/bench-data")}
prog=${2:-$bin/linkfix}
mkdir -p "$data"
trap 'rm -rf "$data"' EXIT
unset DISPLAY WAYLAND_DISPLAY  # the runs without a box: the terminal gets the message

gen() { [ -f "$data/$2" ] || python3 bench/gen_doc.py "$1" "$3" "$data/$2"; }
gen plain0 plain-10mb.ini 200000
gen plain0 plain-64mb.ini 1250000
gen plain0 plain-100mb.ini 2000000
gen repair repair-1m.ini 1000000
gen count tiny.ini 3
gen count count-2147483647.ini 2147483647
gen empty empty-16m.ini 16000000

# Peak memory (KB) and page faults of one run on a fresh copy.
peak() {
  cp "$data/$1" "$data/work.ini"
  /usr/bin/time -f "%M %R" "$prog" "$data/work.ini" 2>&1 >/dev/null | tail -1
}

compare() {  # label file [runs]
  local label=$1 file=$2 runs=${3:-10} size
  size=$(stat -c %s "$data/$file")
  hyperfine -N --warmup 2 --runs "$runs" --export-json "$data/h.json" \
    --prepare "cp $data/$file $data/work.ini" \
    -n cat "cat $data/$file" \
    -n linkfix "$prog $data/work.ini" >/dev/null
  python3 - "$data/h.json" "$label" "$size" $(peak "$file") <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
label, size, peak, faults = sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) * 1024, int(sys.argv[5])
c, m = r["cat"]["median"], r["linkfix"]["median"]
print(f"| {label} | {size/1e6:.1f} MB | {c*1000:.1f} ms | {m*1000:.1f} ms | {m/c:.1f}x "
      f"| {peak/1e6:.1f} MB ({peak/size:.2f}x) | {faults} |")
PY
}

echo "| run | file | cat | linkfix | ratio | peak memory | page faults |"
echo "|---|---|---|---|---|---|---|"
compare "load + save, Links=0, 200k sections" plain-10mb.ini
compare "load + save, Links=0, 1.25M sections" plain-64mb.ini
compare "load + save, Links=0, 2M sections" plain-100mb.ini
compare "repair, 1M links, half unset" repair-1m.ini
compare "tiny document, no display" tiny.ini 100
compare "Links=2147483647, 3 links held" count-2147483647.ini 100
compare "16M empty sections" empty-16m.ini 3
echo
echo "Peak memory per section of the 16M empty sections, beyond the file:"
size=$(stat -c %s "$data/empty-16m.ini")
read -r kb _ < <(peak empty-16m.ini)
python3 -c "print(f'{($kb * 1024 - $size) / 16e6:.1f} bytes a section')"

echo
echo "== lookups against document size"
"$bin/bench/lookup_bench" --benchmark_min_time=0.2 2>/dev/null | grep -E '^BM_'
