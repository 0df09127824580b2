#!/usr/bin/env bash
# Speed and memory of load/save and of the repair, side by side with cat
# copying the same files, and the lookup benchmarks. Documents are generated
# in a memory file system where there is one, so that the disk's flush does
# not drown the comparison (pass a folder to measure elsewhere).
# Usage: scripts/bench.sh [data-folder]
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh bench
cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DLINKFIX_TESTS=OFF -DLINKFIX_BENCH=ON >/dev/null
cmake --build build/bench -j"$(nproc)" >/dev/null
bin=$PWD/build/bench
data=${1:-$( [ -d /dev/shm ] && echo /dev/shm/linkfix-bench || echo "$PWD/build/bench-data")}
mkdir -p "$data"
trap 'rm -rf "$data"' EXIT

gen() { [ -f "$data/$2" ] || python3 bench/gen_doc.py "$1" "$3" "$data/$2"; }
gen plain plain-10mb.ini 200000
gen plain plain-100mb.ini 2000000
gen repair repair-100k.ini 100000
gen repair repair-1m.ini 1000000
gen count count-true.ini 3
gen count count-2147483647.ini 2147483647

# Peak memory (KB) of one run on a fresh copy.
peak() {  # program file
  cp "$data/$2" "$data/work.ini"
  /usr/bin/time -f %M "$1" "$data/work.ini" 2>&1 >/dev/null | tail -1
}

compare() {  # label program file
  local label=$1 prog=$2 file=$3 size
  size=$(stat -c %s "$data/$file")
  hyperfine -N --warmup 2 --runs 10 --export-json "$data/h.json" \
    --prepare "cp $data/$file $data/work.ini" \
    -n cat "cat $data/$file" \
    -n "$label" "$prog $data/work.ini" >/dev/null
  python3 - "$data/h.json" "$label" "$file" "$size" "$(peak "$prog" "$file")" <<'PY'
import json, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
label, file, size, peak = sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]) * 1024
c, m = r["cat"]["median"], r[label]["median"]
print(f"{label:10} {file:24} {size/1e6:8.1f} MB  cat {c*1000:8.1f} ms  {label} {m*1000:8.1f} ms"
      f"  ratio {m/c:5.1f}x  peak {peak/1e6:7.1f} MB ({peak/size:4.2f}x file)")
PY
}

echo "== load + save, and repair, against cat (medians of 10 runs)"
compare load_save "$bin/bench/load_save" plain-10mb.ini
compare load_save "$bin/bench/load_save" plain-100mb.ini
compare repair "$bin/linkfix" repair-100k.ini
compare repair "$bin/linkfix" repair-1m.ini

echo "== a damaged count costs nothing"
hyperfine -N --warmup 3 --runs 30 \
  --prepare "cp $data/count-true.ini $data/a.ini" -n "Links=3" "$bin/linkfix $data/a.ini" \
  --prepare "cp $data/count-2147483647.ini $data/b.ini" -n "Links=2147483647" "$bin/linkfix $data/b.ini" \
  2>/dev/null | grep -E 'Time|Links='

echo "== the same repair with Python's configparser (100k links)"
cp "$data/repair-100k.ini" "$data/py.ini"
/usr/bin/time -f "configparser: %e s, peak %M KB" python3 bench/repair_configparser.py "$data/py.ini"
cp "$data/repair-100k.ini" "$data/c.ini"
/usr/bin/time -f "linkfix:      %e s, peak %M KB" "$bin/linkfix" "$data/c.ini" >/dev/null

echo "== lookups against document size"
"$bin/bench/lookup_bench" --benchmark_min_time=0.2 2>/dev/null | grep -E '^BM_'
